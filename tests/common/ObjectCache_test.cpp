// The business configuration file and snapshots: loading, the mark and
// sweep of a second snapshot, refused shapes, the peer lists and the dump.
#include <cstdlib>
#include <sys/stat.h>
#include <unistd.h>
#include <string>
#include <vector>

#include "BizFixture.h"
#include "ObjectCache.h"
#include "TestSupport.h"
#include "ZEBTaskScheduler.h"

using namespace biztest;

namespace {

// Three clusters (east is local), five groups, two services, two links, two
// machines and two nodes.
const char* const kFirst = R"({
 "TargetClusterName" : "east",
 "TargetClusterAddress" : "192.0.2.10",
 "Snapshot" : {
  "Clusters" : [
   {"ClusterUUID" : "u-east", "Name" : "east", "ClusterAddresses" : ["192.0.2.10"]},
   {"ClusterUUID" : "u-west", "Name" : "west"},
   {"ClusterUUID" : "u-north", "Name" : "north"},
   {"Name" : "no-uuid"}],
  "VirtualMachines" : [
   {"Id" : "vm1", "Name" : "a:vm-one:b", "Platform" : "kvm", "Type" : "VM"},
   {"Id" : "vm2", "Name" : "vm-two", "Platform" : "kvm", "Type" : "VM", "AdminURL" : "https://198.51.100.9/"}],
  "Hosts" : [
   {"ClusterUUID" : "u-west", "NodeName" : "w1", "IPAddresses" : ["198.51.100.1"], "HostID" : "h1",
    "VirtualMachineID" : "vm1"},
   {"ClusterUUID" : "u-north", "NodeName" : "n1", "IPAddresses" : ["203.0.113.1"]},
   {"ClusterUUID" : "u-nowhere", "NodeName" : "x1"}],
  "ServiceGroups" : [
   {"ClusterName" : "east", "GroupName" : "web"},
   {"ClusterName" : "east", "GroupName" : "db", "ChildActionUser" : "op", "ChildActionPassword" : "s3cret"},
   {"ClusterName" : "west", "GroupName" : "app", "VMStart" : "true"},
   {"ClusterName" : "west", "GroupName" : "cache"},
   {"ClusterName" : "north", "GroupName" : "batch"}],
  "QuillonServices" : [
   {"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "east:db", "west:app"]},
   {"Name" : "ops", "ControllerCluster" : "north", "ServiceGroupList" : ["west:cache", "north:batch", "east:db"]}],
  "Dependencies" : [
   {"ParentSG" : "east:web", "ChildSG" : "east:db", "FaultPolicy" : "firm"},
   {"ParentSG" : "west:app", "ChildSG" : "east:db"}]
 }
})";

// The same picture without north, ops, vm2 and the west:app link.
const char* const kSecond = R"({
 "TargetClusterName" : "east",
 "Snapshot" : {
  "Clusters" : [
   {"ClusterUUID" : "u-east", "Name" : "east"},
   {"ClusterUUID" : "u-west", "Name" : "west"}],
  "VirtualMachines" : [{"Id" : "vm1", "Name" : "vm-one", "Platform" : "kvm", "Type" : "VM"}],
  "Hosts" : [{"ClusterUUID" : "u-west", "NodeName" : "w1", "IPAddresses" : ["198.51.100.1"]}],
  "ServiceGroups" : [
   {"ClusterName" : "east", "GroupName" : "web"},
   {"ClusterName" : "east", "GroupName" : "db"},
   {"ClusterName" : "west", "GroupName" : "app"}],
  "QuillonServices" : [
   {"Name" : "shop", "ControllerCluster" : "east", "ServiceGroupList" : ["east:web", "east:db", "west:app"]}],
  "Dependencies" : [{"ParentSG" : "east:web", "ChildSG" : "east:db", "FaultPolicy" : "firm"}]
 }
})";

class ObjectCacheTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        setenv("ZEB_CONF", dir.path().c_str(), 1);
        // EmptyNameWithoutAnEarlierOneFails relies on this: an empty "TargetClusterName" falls
        // back on the name set before, so a name left here would turn its failure into a success.
        zebdouble::rec().local_cluster.clear();
        // The flag is static and would carry its value from one test of the process into the next.
        ObjectCache::first_snapshot_received = false;
    }
    void TearDown() override
    {
        // The variable names a directory that goes away with the fixture, so it must not outlive
        // the test.
        unsetenv("ZEB_CONF");
        BizTest::TearDown();
    }

    // Replaces the whole file and reads it, so calling it twice in a test plays a first and a
    // second snapshot. The object sets are kept between the calls. Returns load_config's status, 0
    // for success and 1 for the failures tested below.
    s32 load(const std::string& text, bool local_only = false)
    {
        // EXPECT rather than ASSERT, because ASSERT returns without a value and does not compile
        // in a function that returns one.
        EXPECT_TRUE(zebtest::writeFile(dir.file("zebmain.json"), text));
        return ObjectCache::load_config(local_only);
    }

    // The snapshot object of a parsed configuration text, kept alive here.
    NVList* snapshot_of(const std::string& text)
    {
        // The list returned belongs to this parsed text, so the text must stay in held while a
        // test uses the list. The result is null if the text gives no object or has no "Snapshot"
        // member.
        held.push_back(parse_object(text));
        NVList* top = held.back().object();
        NVElem* s = top != nullptr ? top->inquire("Snapshot", false) : nullptr;
        return s != nullptr ? s->getnvlist() : nullptr;
    }

    zebtest::TempDir dir{"objcache"};
    std::vector<Parsed> held;
};

// The names come in the order the set keeps them, so comparing with a Names list checks the order
// as well as the members. The two helpers below work the same way.
std::vector<std::string> cluster_names()
{
    std::vector<std::string> names;
    for (VElem* v = Cluster::get_clusters()->head(); v != nullptr; v = v->next())
        names.push_back(static_cast<Cluster*>(v->getobject())->name());
    return names;
}

// A link's name is its parent, ">" and its child, as in "east:web>east:db".
std::vector<std::string> link_names()
{
    std::vector<std::string> names;
    for (VElem* v = Dependency::get_dependencies()->head(); v != nullptr; v = v->next())
        names.push_back(static_cast<Dependency*>(v->getobject())->name());
    return names;
}

std::vector<std::string> vm_ids()
{
    std::vector<std::string> ids;
    for (VElem* v = VirtualMachine::get_vms()->head(); v != nullptr; v = v->next())
        ids.push_back(static_cast<VirtualMachine*>(v->getobject())->id());
    return ids;
}

using Names = std::vector<std::string>;

}  // namespace

TEST_F(ObjectCacheTest, LoadsEveryKindOfObjectFromTheFile)
{
    ASSERT_EQ(0, load(kFirst));
    EXPECT_TRUE(ObjectCache::first_snapshot_received);
    EXPECT_EQ("east", zebdouble::rec().local_cluster);
    EXPECT_EQ("192.0.2.10", zebdouble::rec().local_cluster_address);

    EXPECT_EQ((Names{"east", "west", "north"}), cluster_names()) << "the element without a uuid is skipped";
    // One message for each cluster made: east, west and north. The element without a uuid adds
    // none.
    EXPECT_EQ(3u, zebdouble::log_count(40126));
    EXPECT_EQ((Names{"vm1", "vm2"}), vm_ids());
    for (const char* g : {"east:web", "east:db", "west:app", "west:cache", "north:batch"})
        EXPECT_NE(nullptr, ServiceGroup::find(g)) << g;
    ASSERT_NE(nullptr, QuillonService::find("shop"));
    ASSERT_NE(nullptr, QuillonService::find("ops"));
    EXPECT_STREQ("east", QuillonService::find("shop")->get_controller_cluster());
    EXPECT_TRUE(QuillonService::find("shop")->has_service_group("west:app"));
    // The links stand in the order in which the snapshot names them.
    EXPECT_EQ((Names{"east:web>east:db", "west:app>east:db"}), link_names());

    Cluster* west = Cluster::find("u-west");
    ASSERT_NE(nullptr, west->get_hostobj_byname("w1"));
    EXPECT_STREQ("198.51.100.1", west->get_first_host_ip("w1"));
    // The machine reaches west through its host w1, whose "VirtualMachineID" is vm1. The group
    // west:app then gives the same machine, though its own element names none.
    EXPECT_EQ(VirtualMachine::find("vm1"), west->get_vm());
    EXPECT_EQ(VirtualMachine::find("vm1"), ServiceGroup::find("west:app")->get_vm());
    EXPECT_STREQ("203.0.113.1", Cluster::find("u-north")->get_first_host_ip("n1"));
    // Logged once for this load. RefusedShapesChangeNothing expects the same message to be absent
    // when a snapshot is refused.
    EXPECT_EQ(1u, zebdouble::log_count(40124));
}

TEST_F(ObjectCacheTest, SecondSnapshotSweepsExactlyWhatItNoLongerNames)
{
    ASSERT_EQ(0, load(kFirst));
    // These pointers are taken before the second load to show that survivors are updated in place.
    // They point only to objects that kSecond still names; one to north or ops would dangle after
    // the sweep.
    Cluster* east = Cluster::find("u-east");
    Cluster* west = Cluster::find("u-west");
    QuillonService* shop = QuillonService::find("shop");
    ServiceGroup* web = ServiceGroup::find("east:web");
    Dependency* kept = Dependency::find("east:web", "east:db");
    VirtualMachine* vm1 = VirtualMachine::find("vm1");
    // The first load logged 40126 three times, so without this the count of 0 expected below could
    // not hold.
    clear_records();

    ASSERT_EQ(0, load(kSecond));
    EXPECT_EQ((Names{"east", "west"}), cluster_names());
    EXPECT_EQ(nullptr, Cluster::find("u-north"));
    EXPECT_EQ(nullptr, QuillonService::find("ops"));
    EXPECT_EQ((Names{"vm1"}), vm_ids());
    EXPECT_EQ((Names{"east:web>east:db"}), link_names());
    // Both groups were listed by ops alone. east:db was listed by ops too, but shop still lists
    // it, so it stays and so does the link web>db.
    EXPECT_EQ(nullptr, ServiceGroup::find("west:cache")) << "groups leave with the services that listed them";
    EXPECT_EQ(nullptr, ServiceGroup::find("north:batch"));

    // The survivors are the same objects, refreshed.
    EXPECT_EQ(east, Cluster::find("u-east"));
    EXPECT_EQ(west, Cluster::find("u-west"));
    EXPECT_EQ(shop, QuillonService::find("shop"));
    EXPECT_EQ(web, ServiceGroup::find("east:web"));
    EXPECT_EQ(kept, Dependency::find("east:web", "east:db"));
    EXPECT_EQ(vm1, VirtualMachine::find("vm1"));
    EXPECT_EQ(0u, zebdouble::log_count(40126)) << "no cluster is new the second time";

    // A third identical snapshot sweeps nothing.
    ASSERT_EQ(0, load(kSecond));
    EXPECT_EQ((Names{"east", "west"}), cluster_names());
    EXPECT_EQ((Names{"east:web>east:db"}), link_names());
    EXPECT_EQ((Names{"vm1"}), vm_ids());
    // Guards against marks left over from the second snapshot: if they were not renewed properly,
    // a repeat of the same text could sweep objects it names.
    EXPECT_EQ(shop, QuillonService::find("shop"));
}

// A cluster renamed while one of its groups belongs to a service: when the
// service goes, the cluster keeps no entry of it (the entry borrowed the
// service's name, and the dump read the freed text).
TEST_F(ObjectCacheTest, ServiceThatGoesLeavesNoEntryInARenamedCluster)
{
    ASSERT_EQ(0, load(kSecond));
    Cluster* east = Cluster::find("u-east");
    ASSERT_NE(nullptr, east);
    ASSERT_NE(nullptr, east->get_zeb_list());
    // shop has two groups in east, web and db, yet the cluster holds one entry for the service,
    // not one for each group.
    ASSERT_EQ(1, east->get_zeb_list()->count());
    EXPECT_STREQ("shop", east->get_zeb_list()->head()->name());

    // The uuid stays u-east while the name changes, so the existing cluster is renamed instead of
    // a new one being made. The empty "QuillonServices" array sweeps shop in the same pass.
    ASSERT_EQ(0, load(R"({"TargetClusterName" : "east2", "Snapshot" : {
        "Clusters" : [{"ClusterUUID" : "u-east", "Name" : "east2"}, {"ClusterUUID" : "u-west", "Name" : "west"}],
        "QuillonServices" : []}})"));
    EXPECT_EQ(nullptr, QuillonService::find("shop"));
    ASSERT_EQ(east, Cluster::find("u-east"));
    EXPECT_STREQ("east2", east->name());
    // Either outcome will do: the cluster may drop its list or keep an empty one.
    EXPECT_TRUE(east->get_zeb_list() == nullptr || east->get_zeb_list()->count() == 0)
        << "the renamed cluster still lists the service that went";
    EXPECT_EQ(nullptr, east->get_first_quillon_service());
    // The text is not examined. The call makes the dump walk the renamed cluster, where a leftover
    // entry would be read, and the caller frees the result with delete[].
    delete[] ObjectCache::generate_dump("east2", nullptr);
}

TEST_F(ObjectCacheTest, SnapshotWithoutDependenciesDropsEveryLink)
{
    ASSERT_EQ(0, load(kFirst));
    std::string text = kSecond;
    // Cuts from the comma before the key to the first "]" after it. The link elements hold no
    // brackets, so that one closes the array, and taking the comma along leaves valid JSON.
    size_t at = text.find(",\n  \"Dependencies\"");
    size_t end = text.find("]", at);
    text.erase(at, end - at + 1);
    ASSERT_EQ(0, load(text));
    // A missing "Dependencies" key acts like an empty array: the links are swept, while the
    // service named in the same snapshot stays.
    EXPECT_TRUE(link_names().empty());
    EXPECT_NE(nullptr, QuillonService::find("shop"));
}

TEST_F(ObjectCacheTest, NewLinkThatWouldCloseACycleIsNotMade)
{
    ASSERT_EQ(0, load(kFirst));
    std::string text = kFirst;
    // The length replaced is that of the whole west:app element, so the literal must match kFirst
    // character for character. The snapshot then names web>db followed by db>web, and the second
    // would close the cycle.
    text.replace(text.find("{\"ParentSG\" : \"west:app\""), std::string("{\"ParentSG\" : \"west:app\", \"ChildSG\" : \"east:db\"}").size(),
                 "{\"ParentSG\" : \"east:db\", \"ChildSG\" : \"east:web\"}");
    // The load still succeeds: a link that cannot be made is passed over and does not fail the
    // snapshot.
    ASSERT_EQ(0, load(text));
    // The link west:app>east:db is gone as well, because the new text no longer names it.
    EXPECT_EQ((Names{"east:web>east:db"}), link_names());
}

TEST_F(ObjectCacheTest, RefusedShapesChangeNothing)
{
    ASSERT_EQ(0, load(kFirst));
    // The shapes are an object in place of an array, a text element, a number in place of an array
    // and an array as an element. The last three start with a well-formed cluster x, so a reader
    // that applied the collections one by one would have made x before it met the bad part.
    const char* const bad[] = {
        R"({"Clusters" : {"ClusterUUID" : "u-x", "Name" : "x"}})",
        R"({"Clusters" : [{"ClusterUUID" : "u-x", "Name" : "x"}], "Hosts" : ["text"]})",
        R"({"Clusters" : [{"ClusterUUID" : "u-x", "Name" : "x"}], "QuillonServices" : 7})",
        R"({"Clusters" : [{"ClusterUUID" : "u-x", "Name" : "x"}], "Dependencies" : [[]]})",
    };
    for (const char* snap : bad) {
        clear_records();
        std::string text = std::string("{\"TargetClusterName\" : \"east\", \"Snapshot\" : ") + snap + "}";
        // The status is 0 although the snapshot is refused: the file parsed and gave a usable
        // cluster name.
        ASSERT_EQ(0, load(text)) << snap;
        EXPECT_EQ((Names{"east", "west", "north"}), cluster_names()) << snap;
        // The links are counted too because a sweep begun before the refusal would have removed
        // them: the bad snapshots name none of the existing ones.
        EXPECT_EQ(2u, link_names().size()) << snap;
        EXPECT_NE(nullptr, QuillonService::find("ops")) << snap;
        EXPECT_EQ(0u, zebdouble::log_count(40124)) << snap;
        EXPECT_EQ(1u, zebdouble::log_count(40970)) << snap;
    }
}

TEST_F(ObjectCacheTest, FileErrors)
{
    struct Case {
        const char* text;  // none: no file at all
        s32 message;       // the error logged, 0 for none
    };
    // In turn: no file, an empty one, text that is cut off or followed by more text, arrays that
    // do not hold exactly one object, a name that is not a string, and no name at all.
    const Case cases[] = {
        {nullptr, 40128},
        {"", 40122},
        {"{\"TargetClusterName\" : \"east\", \"Snapshot\" : {\"Clusters\" : [", 40122},  // cut off
        {"{\"TargetClusterName\" : \"east\"} trailing", 40122},
        {"[{\"TargetClusterName\" : \"east\"}, {\"TargetClusterName\" : \"west\"}]", 40123},
        {"[\"east\"]", 40123},
        {"{\"TargetClusterName\" : 7}", 0},
        {"{\"Snapshot\" : {}}", 0},
    };
    for (const Case& c : cases) {
        clear_records();
        // Removes what the previous case wrote, so that the case without text really finds no
        // file. Where there is nothing to remove, unlink fails and its result is ignored.
        unlink(dir.file("zebmain.json").c_str());
        s32 rc = c.text != nullptr ? load(c.text) : ObjectCache::load_config(false);
        EXPECT_EQ(1, rc) << (c.text ? c.text : "(no file)");
        // With 0 the log is not looked at, and the case rests on the status and on the state
        // checked below.
        if (c.message != 0) {
            EXPECT_EQ(1u, zebdouble::log_count(c.message)) << (c.text ? c.text : "(no file)");
        }
        // Neither value is reset between the cases, so a case that set one would also make those
        // after it fail.
        EXPECT_FALSE(ObjectCache::first_snapshot_received);
        EXPECT_TRUE(zebdouble::rec().local_cluster.empty());
    }
}

TEST_F(ObjectCacheTest, NameRulesAndTheFirstSnapshotFlag)
{
    // An array of one object counts as that object; no snapshot leaves the
    // flag down so that the daemon reads the file again.
    EXPECT_EQ(0, load("[{\"targetclustername\" : \"east\"}]"));
    // The key was written in lower case, so key names are matched without regard to case.
    EXPECT_EQ("east", zebdouble::rec().local_cluster);
    EXPECT_FALSE(ObjectCache::first_snapshot_received);
    // An empty name keeps the one set before.
    EXPECT_EQ(0, load("{\"TargetClusterName\" : \"\", \"Snapshot\" : {}}"));
    EXPECT_EQ("east", zebdouble::rec().local_cluster);
    // An empty snapshot object is enough to raise the flag; it need not hold any collection.
    EXPECT_TRUE(ObjectCache::first_snapshot_received);
    // A snapshot of the wrong type is skipped with a warning.
    clear_records();
    // The status stays 0, since the name alone makes the load succeed.
    EXPECT_EQ(0, load("{\"TargetClusterName\" : \"east\", \"Snapshot\" : [1]}"));
    EXPECT_EQ(1u, zebdouble::log_count(40991));
}

TEST_F(ObjectCacheTest, EmptyNameWithoutAnEarlierOneFails)
{
    // The same text succeeds in the test above, where "east" had been set before. Here SetUp
    // cleared the name, so there is nothing to fall back on.
    EXPECT_EQ(1, load("{\"TargetClusterName\" : \"\", \"Snapshot\" : {}}"));
    EXPECT_FALSE(ObjectCache::first_snapshot_received);
}

TEST_F(ObjectCacheTest, CommandLineKeepsOnlyTheLocalClusterAndItsHosts)
{
    std::string text = kFirst;
    // Moves the host w1 to the local cluster. The search includes "NodeName" so that it finds the
    // host and not the cluster element, which comes earlier. The quoted uuid is 8 characters long,
    // and so is its replacement.
    text.replace(text.find("\"u-west\", \"NodeName\" : \"w1\""), 8, "\"u-east\"");
    ASSERT_EQ(0, load(text, true));
    EXPECT_EQ((Names{"east"}), cluster_names());
    EXPECT_NE(nullptr, Cluster::find("u-east")->get_hostobj_byname("w1"));
    // Services and groups are left out even where they belong to the local cluster, as shop and
    // east:web do.
    EXPECT_EQ(nullptr, QuillonService::find("shop"));
    EXPECT_EQ(nullptr, ServiceGroup::find("east:web"));
    EXPECT_TRUE(ObjectCache::first_snapshot_received);

    // No local cluster in the snapshot: nothing kept.
    BizTest::TearDown();
    // Calling the base pair in mid-test empties the object sets, so the checks below do not see
    // the clusters loaded above. The fixture's own members and ZEB_CONF stay as they are.
    BizTest::SetUp();
    // Set directly because consume_local_cluster_snapshot takes a snapshot object, which does not
    // carry the target name; that stands one level up in the file.
    zebdouble::rec().local_cluster = "south";
    EXPECT_FALSE(ObjectCache::consume_local_cluster_snapshot(snapshot_of(kFirst)));
    EXPECT_TRUE(cluster_names().empty());

    // The local cluster without a "Hosts" collection: kept, but no hosts applied.
    zebdouble::rec().local_cluster = "east";
    EXPECT_TRUE(ObjectCache::consume_local_cluster_snapshot(snapshot_of(kFirst)));
    // False does not mean that nothing was taken: the cluster is still there on the next line. It
    // tells the caller that the hosts were not applied.
    EXPECT_FALSE(ObjectCache::consume_local_cluster_snapshot(
        snapshot_of(R"({"Snapshot" : {"Clusters" : [{"ClusterUUID" : "u-east", "Name" : "east"}]}})")));
    EXPECT_EQ((Names{"east"}), cluster_names());
    EXPECT_FALSE(ObjectCache::consume_local_cluster_snapshot(nullptr));
}

TEST_F(ObjectCacheTest, NewPeerClustersAreReachedAndHeartbeatJobsAdded)
{
    std::string text = kFirst;
    // shop is controlled by east with west as its standby.
    text.replace(text.find("\"ControllerCluster\" : \"east\""), std::string("\"ControllerCluster\" : \"east\"").size(),
                 "\"ControllerCluster\" : \"east\", \"ControllerClusterList\" : [{\"Name\" : \"east\", \"value\" : 1}, "
                 "{\"Name\" : \"west\", \"value\" : 2}]");
    ASSERT_EQ(0, load(text));
    // The controller list of shop brings both jobs. NoHeartbeatJobsWithoutControllerLists loads
    // the same text without that list and finds neither.
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("HB_TO_STANDBY"));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("HB_FROM_CONTROLLER"));

    NVList communicators(false, false);
    // Looks at the services that east controls. That is shop, which reaches west; north comes in
    // only through ops, which east does not control.
    ObjectCache::get_communicator_clusters(communicators, ZEB_ACTIVE_CONTROLLER);
    ASSERT_EQ(1, communicators.count());
    EXPECT_STREQ("west", communicators.head()->name());
    // An entry carries the cluster object itself beside its name, so a caller needs no second
    // look-up.
    EXPECT_EQ(Cluster::find("u-west"), communicators.head()->getptr());
    NVList controllers(false, false);
    ObjectCache::get_controller_clusters(controllers, ZEB_ACTIVE_CONTROLLER);
    // ops is controlled by north and has the group east:db here. shop is controlled by east, and
    // the local cluster is not listed as its own controller.
    ASSERT_EQ(1, controllers.count());
    EXPECT_STREQ("north", controllers.head()->name());
    // The calls add to the list they are given, so one list can gather several roles. It holds
    // north already, the standby call adds west, and the repeated active call finds north present:
    // 2 entries.
    ObjectCache::get_controller_clusters(controllers, ZEB_STANDBY_CONTROLLER);
    ObjectCache::get_controller_clusters(controllers, ZEB_ACTIVE_CONTROLLER);
    EXPECT_EQ(2, controllers.count()) << "west (standby of shop) added once, north not again";
    NVList standbys(false, false);
    ObjectCache::get_standby_from_ctrlist(standbys, false);
    ASSERT_EQ(1, standbys.count());
    EXPECT_STREQ("west", standbys.head()->name());

    // The caller owns this list and deletes it. The entry names are uuids, not cluster names, and
    // the local cluster's is left out.
    NVList* uuids = ObjectCache::get_clusuuid_list();
    std::vector<std::string> got;
    for (NVElem* e = uuids->head(); e != nullptr; e = e->next())
        got.push_back(e->name());
    delete uuids;
    EXPECT_EQ((Names{"u-west", "u-north"}), got);
}

TEST_F(ObjectCacheTest, NoHeartbeatJobsWithoutControllerLists)
{
    ASSERT_EQ(0, load(kFirst));
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("HB_TO_STANDBY"));
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("HB_FROM_CONTROLLER"));
    NVList controllers(false, false);
    ObjectCache::get_controllers_from_ctrlist(controllers);
    // The services do have a "ControllerCluster", but this function draws on the controller lists
    // alone, so it adds nothing.
    EXPECT_EQ(0, controllers.count());
}

// ---- the dump -------------------------------------------------------------------

TEST_F(ObjectCacheTest, DumpTextOfTheLocalPicture)
{
    // The objects are made by the fixture's helpers instead of load(), so the local cluster and
    // the host name that the dump's head carries must be set by hand.
    zebdouble::rec().local_cluster = "east";
    zebdouble::rec().host_name = "node1";
    Cluster* east = cluster("u-east", "east");
    Cluster* west = cluster("u-west", "west");
    QuillonService* shop = service("shop", "east");
    group(east, "web", shop, SERVICE_GROUP_STATE_ONLINE);
    group(west, "app", shop, SERVICE_GROUP_STATE_ONLINE);
    link(ServiceGroup::find("east:web"), ServiceGroup::find("west:app"));

    std::string dump = take_text(ObjectCache::generate_dump("east", nullptr));
    const std::string head =
        "{\"OperationType\" : \"-snapshot\",\n\"ObjectType\" : \"ObjectCache\",\n\"SourceCluster\" : \"east\",\n"
        "\"SourceSystem\" : \"node1\",\n\"TargetClusterName\" : \"east\",\n\"Snapshot\" : {\"Clusters\" : [";
    // ASSERT, because the checks below cut the dump at head.size(), and substr throws if the text
    // is shorter than that.
    ASSERT_EQ(head, dump.substr(0, head.size())) << dump;
    // Each element is the object's dump text, in the set's order.
    std::string clusters =
        take_text(east->get_dump_JSON()) + ", " + take_text(west->get_dump_JSON()) + "],\n\"ServiceGroups\" : [";
    EXPECT_EQ(clusters, dump.substr(head.size(), clusters.size()));
    std::string groups = take_text(ServiceGroup::find("east:web")->get_dump_JSON()) + ", " +
                         take_text(ServiceGroup::find("west:app")->get_dump_JSON());
    // Runs from the groups to the closing braces, which fixes the order of the collections and
    // shows that empty ones are written as [].
    EXPECT_NE(std::string::npos, dump.find("\"ServiceGroups\" : [" + groups + "],\n\"QuillonServices\" : [" +
                                           take_text(shop->get_dump_JSON()) + "],\n\"Dependencies\" : [" +
                                           take_text(Dependency::find("east:web", "west:app")->get_dump_JSON()) +
                                           "],\n\"VirtualMachines\" : [],\n\"Hosts\" : []}}"))
        << dump;

    // The dump parses back as one operation of the same shape.
    Parsed back = parse_object(dump);
    ASSERT_NE(nullptr, back.object());
    // The six are clusters, groups, services, links, machines and hosts; the empty ones count too.
    EXPECT_EQ(6, back.object()->inquire("Snapshot", false)->getnvlist()->count());
}

TEST_F(ObjectCacheTest, DumpSetsOrderAndFilters)
{
    Cluster* c1 = cluster("u1", "c1");
    // Two clusters whose names differ in case alone, kept apart by their uuids.
    Cluster* big = cluster("u2", "C1");
    QuillonService* a = service("a", "c1");
    QuillonService* b = service("b", "c1");
    group(c1, "c", a);
    // The groups are made in the order c, b, a, and this one lies in C1. The dump is expected to
    // give a, b, c, so it sorts without regard to case: plain byte order would put C1:b before
    // c1:a, and the order of making would put c first.
    group(big, "b", a);
    group(c1, "a", b);
    ServiceGroup* shared = ServiceGroup::find("c1:c");
    // The group now belongs to both dumped services, so a dump that simply went through each
    // service's groups would write it twice.
    b->add_service_group(shared);
    QuillonService* other = service("other", "c1");
    ServiceGroup* outside = group(c1, "z", other);
    // The service other is not among the names given to the dump, so z stays out. This link has
    // one end inside the dump, the next has both.
    link(shared, outside);
    link(ServiceGroup::find("c1:a"), shared);

    NVList names(false, true);
    names.append("a", nullptr, false);
    names.append("b", nullptr, false);
    std::string dump = take_text(ObjectCache::generate_dump("c1", &names));
    // Searching with the "GroupName" key keeps the services a and b, which have the same names,
    // from being found instead.
    size_t pa = dump.find("\"GroupName\" : \"a\"");
    size_t pb = dump.find("\"GroupName\" : \"b\"");
    size_t pc = dump.find("\"GroupName\" : \"c\"");
    ASSERT_NE(std::string::npos, pa) << dump;
    EXPECT_LT(pa, pb);
    EXPECT_LT(pb, pc);
    EXPECT_EQ(pc, dump.rfind("\"GroupName\" : \"c\"")) << "a shared group is written once";
    EXPECT_EQ(std::string::npos, dump.find("\"GroupName\" : \"z\""));
    EXPECT_NE(std::string::npos, dump.find("c1:a>c1:c"));
    EXPECT_EQ(std::string::npos, dump.find("c1:c>c1:z")) << "a link to a group outside the dump is left out";

    names.append("x", nullptr, false);
    // One unknown name replaces the whole dump by the error text, though a and b could still have
    // been written.
    EXPECT_EQ("Quillon Service x does not exist", take_text(ObjectCache::generate_dump("c1", &names)));
    // An unknown cluster and a null one give the same placeholder text. Passing null for the names
    // sets no filter.
    EXPECT_EQ("<none>", take_text(ObjectCache::generate_dump("nowhere", nullptr)));
    EXPECT_EQ("<none>", take_text(ObjectCache::generate_dump(nullptr, nullptr)));
}

TEST_F(ObjectCacheTest, DumpOfAClusterWithoutServicesAndWithoutPasswords)
{
    cluster("u-empty", "empty");
    std::string dump = take_text(ObjectCache::generate_snapshot("empty"));
    // "Clusters" is empty too: a cluster without services is not listed even in its own dump.
    EXPECT_NE(std::string::npos,
              dump.find("\"Snapshot\" : {\"Clusters\" : [],\n\"ServiceGroups\" : [],\n\"QuillonServices\" : [],\n"
                        "\"Dependencies\" : [],\n\"VirtualMachines\" : [],\n\"Hosts\" : []}}"))
        << dump;

    ASSERT_EQ(0, load(kFirst));
    dump = take_text(ObjectCache::generate_snapshot("east"));
    EXPECT_NE(std::string::npos, dump.find("\"ChildActionUser\" : \"op\"")) << dump;
    // The key is searched for as well as the value, so writing the password blank or masked would
    // also fail.
    EXPECT_EQ(std::string::npos, dump.find("ChildActionPassword"));
    EXPECT_EQ(std::string::npos, dump.find("s3cret"));
    // A node in a machine is written with its host record.
    EXPECT_NE(std::string::npos, dump.find("\"HostID\" : \"h1\"")) << dump;
    EXPECT_NE(std::string::npos, dump.find("\"VirtualMachines\" : [{")) << dump;
}

TEST_F(ObjectCacheTest, DumpReadsBackAsTheSamePicture)
{
    ASSERT_EQ(0, load(kFirst));
    Names clusters = cluster_names(), links = link_names();
    QuillonService* shop = QuillonService::find("shop");
    // The dump of east covers ops as well as shop, since ops lists east:db. Through the groups of
    // the two services it reaches west and north, which is why the three clusters can survive
    // being read back.
    std::string dump = take_text(ObjectCache::generate_snapshot("east"));
    // Re-reading our own dump keeps every object it holds.
    NVList* snap = snapshot_of(dump);
    ASSERT_NE(nullptr, snap);
    // A snapshot sweeps what it does not name, so anything the dump had left out would disappear
    // here.
    ObjectCache::consume_snapshot(snap);
    EXPECT_EQ(clusters, cluster_names());
    EXPECT_EQ(links, link_names());
    EXPECT_EQ((Names{"vm1"}), vm_ids()) << "vm2 runs no group of the dump's services";
    EXPECT_EQ(shop, QuillonService::find("shop"));
    EXPECT_NE(nullptr, QuillonService::find("ops"));
    EXPECT_NE(nullptr, Cluster::find("u-west")->get_hostobj_byname("w1"));
    EXPECT_STREQ("203.0.113.1", Cluster::find("u-north")->get_first_host_ip("n1"));
}

TEST_F(ObjectCacheTest, LatestConfigRunsTheScriptAndGivesItsStatus)
{
    // A home whose name the shell would otherwise split and expand.
    std::string home = dir.path() + "/zeb home $HOME";
    ASSERT_EQ(0, mkdir(home.c_str(), 0755));
    // mkdir makes one level at a time, so the home has to exist before its bin directory.
    ASSERT_EQ(0, mkdir((home + "/bin").c_str(), 0755));
    std::string script = home + "/bin/zebconf.pl";
    // The script leaves a file beside itself as proof that it ran, then exits with a status that
    // neither success nor a common failure would give.
    ASSERT_TRUE(zebtest::writeFile(script, "#!/bin/sh\necho ran > \"$(dirname \"$0\")/ran\"\nexit 3\n"));
    ASSERT_EQ(0, chmod(script.c_str(), 0755));
    setenv("ZEB_HOME", home.c_str(), 1);
    // This is the script's exit code itself, not the raw wait status, in which an exit code of 3
    // usually appears as 768.
    EXPECT_EQ(3, ObjectCache::get_latest_config());
    // TearDown clears ZEB_CONF but not this variable, so it is removed here.
    unsetenv("ZEB_HOME");
    EXPECT_EQ("ran\n", zebtest::readFile(home + "/bin/ran")) << "the script ran to its end before the call returned";
    EXPECT_EQ(1u, zebdouble::log_count(40101));
}

TEST_F(ObjectCacheTest, OnlyPeerClustersAreReached)
{
    std::string text = kFirst;
    // Gives west an address and adds far, which has one too but no group in a service. Both could
    // be reached, so what sets them apart is whether they share a service with east.
    text.replace(text.find("{\"ClusterUUID\" : \"u-west\", \"Name\" : \"west\"}"),
                 std::string("{\"ClusterUUID\" : \"u-west\", \"Name\" : \"west\"}").size(),
                 "{\"ClusterUUID\" : \"u-west\", \"Name\" : \"west\", \"ClusterAddresses\" : [\"198.51.100.7\"]}, "
                 "{\"ClusterUUID\" : \"u-far\", \"Name\" : \"far\", \"ClusterAddresses\" : [\"203.0.113.9\"]}");
    ASSERT_EQ(0, load(text));
    EXPECT_STREQ("198.51.100.7", Cluster::find("u-west")->get_lastworking_ipaddr()) << "west shares a service";
    EXPECT_STREQ("", Cluster::find("u-far")->get_lastworking_ipaddr()) << "far shares none";
    EXPECT_STREQ("", Cluster::find("u-east")->get_lastworking_ipaddr()) << "the local cluster is not reached";
}

// A long pass of new links, its elements read ahead of their turn: a chain
// named in varying case, elements without usable ends, an end that is not
// known, names too long to be read ahead, and one link named twice. The
// links made are exactly those the elements name, in their order.
TEST_F(ObjectCacheTest, LongPassOfNewLinksMakesExactlyTheNamedOnes)
{
    const int chain = 40;
    const std::string longname(300, 'L');
    std::string groups, members, links;
    for (int i = 0; i < chain; i++) {
        // The comma at the end is right for each of these, because the group with the long name is
        // added after the loop.
        groups += "{\"ClusterName\" : \"east\", \"GroupName\" : \"g" + std::to_string(i) + "\"}, ";
        members += "\"east:g" + std::to_string(i) + "\", ";
    }
    groups += "{\"ClusterName\" : \"west\", \"GroupName\" : \"" + longname + "\"}";
    members += "\"west:" + longname + "\"";
    Names expected;
    for (int i = 1; i < chain; i++) {
        // For i = 3 the parent is written "EAST:G2", yet the link expected is east:g2>east:g3:
        // ends are found without regard to case, and the link's name uses the group's own
        // spelling.
        std::string parent = (i % 3 == 0 ? "EAST:G" : "east:g") + std::to_string(i - 1);
        std::string child = "east:g" + std::to_string(i);
        links += "{\"ParentSG\" : \"" + parent + "\", \"ChildSG\" : \"" + child + "\"}, ";
        expected.push_back("east:g" + std::to_string(i - 1) + ">" + child);
        // The first element has no parent and the second has a number for one. Neither makes a
        // link, and the elements after them must still be handled.
        if (i == 5)
            links += "{\"ChildSG\" : \"east:g9\"}, {\"ParentSG\" : 7, \"ChildSG\" : \"east:g8\"}, ";
        if (i == 11)
            links += "{\"ParentSG\" : \"east:g1\", \"ChildSG\" : \"east:nowhere\"}, ";
        if (i == 20) {
            links += "{\"ParentSG\" : \"east:g2\", \"ChildSG\" : \"west:" + longname + "\"}, ";
            // Added at this point and not at the end, because the link must stand between g19>g20
            // and g20>g21.
            expected.push_back("east:g2>west:" + longname);
        }
        if (i == 30)
            links += "{\"ParentSG\" : \"east:g28\", \"ChildSG\" : \"EAST:G29\"}, ";  // made already
    }
    // Skips from the start of the chain to its end. It runs in the same direction as the chain, so
    // it closes no cycle and is made.
    links += "{\"ParentSG\" : \"east:g0\", \"ChildSG\" : \"east:g39\"}";
    expected.push_back("east:g0>east:g39");
    std::string text = std::string("{\"TargetClusterName\" : \"east\", \"Snapshot\" : {\"Clusters\" : [") +
                       "{\"ClusterUUID\" : \"u-east\", \"Name\" : \"east\"}, {\"ClusterUUID\" : \"u-west\", \"Name\" : "
                       "\"west\"}], \"ServiceGroups\" : [" +
                       groups + "], \"QuillonServices\" : [{\"Name\" : \"chain\", \"ServiceGroupList\" : [" + members +
                       "]}], \"Dependencies\" : [" + links + "]}}";
    ASSERT_EQ(0, load(text));
    EXPECT_EQ(expected, link_names());
    for (int i = 1; i < chain; i++) {
        ServiceGroup* g = ServiceGroup::find(("east:g" + std::to_string(i)).c_str());
        ASSERT_NE(nullptr, g);
        // g39 has two parents, g38 from the chain and g0 from the last link; the others have one.
        // The loop starts at 1 because g0 has none.
        EXPECT_EQ(i == 39 ? 2 : 1, g->get_parents()->count()) << i;
    }
    // The same text again refreshes every link and makes none.
    std::vector<Dependency*> before;
    for (VElem* v = Dependency::get_dependencies()->head(); v != nullptr; v = v->next())
        before.push_back(static_cast<Dependency*>(v->getobject()));
    ASSERT_EQ(0, load(text));
    std::vector<Dependency*> after;
    for (VElem* v = Dependency::get_dependencies()->head(); v != nullptr; v = v->next())
        after.push_back(static_cast<Dependency*>(v->getobject()));
    // Compares the objects' addresses and their order, so a link removed and made anew at another
    // address or place would show, even under the same name.
    EXPECT_EQ(before, after);
}
