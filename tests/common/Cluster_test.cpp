/*
 * Checks the life of clusters and their hosts: reading them from snapshot elements, refreshing,
 * renaming, sweeping and removing them, and the links and counters that must stay consistent
 * meanwhile. A cluster element has to come before its host elements, because it creates or
 * refreshes the cluster and drops the old host objects, which the host elements then rebuild.
 * Clusters share a registry, and machines and scheduled jobs refer to them or their hosts, so
 * several tests check that nothing outlives the object it points to. The rest covers service
 * counts, group states, waiting tasks, length limits and dump texts.
 */
#include <functional>
#include <string>
#include <vector>

#include "BizFixture.h"
#include "JSONGenerator.h"
#include "TAQStrBuffer.h"
#include "ZEBScheduledTask.h"

using namespace biztest;

namespace {

using ClusterTest = BizTest;

// A job under a given name that never runs.
class NamedJob : public ZEBScheduledTask {
public:
    // Carries names of the form "ClusterPing:<cluster>", so a test can see whether removing or
    // renaming a cluster takes its job along, without real pings.
    explicit NamedJob(const std::string& n) : ZEBScheduledTask(false), name_(n) {}
    void execute() override {}
    // Not being complete keeps the scheduler from retiring the job by itself, so its disappearance
    // can only come from an explicit removal.
    bool complete() override { return false; }
    const char* obj_name() override { return name_.c_str(); }

private:
    // An own copy, because obj_name() hands out a pointer into it for as long as the job exists.
    std::string name_;
};

// Null means either that the text did not parse or that the element was refused. In the first case
// `exists` is left as it was. The parsed tree is local to the call, while the tests go on reading
// the returned cluster.
Cluster* read_cluster(const std::string& text, bool& exists)
{
    Parsed p = parse_object(text);
    return p.object() != nullptr ? Cluster::create_from_json_data(p.object(), exists) : nullptr;
}

// Returns the cluster the host was added to, not the host, and null if no cluster has that uuid.
Cluster* read_hosts(const std::string& text, bool& exists)
{
    Parsed p = parse_object(text);
    return p.object() != nullptr ? Cluster::create_hosts_from_json_data(p.object(), exists) : nullptr;
}

}  // namespace

TEST_F(ClusterTest, ClustersElementSetsTypeAddressesAndVirtualAddressFlag)
{
    // An absent or empty type falls back to "TAQ" and "taq" is brought to that spelling, while
    // another type is kept as written. The virtual address flag depends on the first address being
    // non-empty, so a list with just "" leaves it off.
    struct Case {
        const char* members;
        const char* type;
        bool vip;
    } cases[] = {
        {"", "TAQ", false},
        {", \"ClusterType\" : \"\"", "TAQ", false},
        {", \"ClusterType\" : \"taq\"", "TAQ", false},
        {", \"ClusterType\" : \"other\"", "other", false},
        {", \"ClusterAddresses\" : [\"\"]", "TAQ", false},
        {", \"ClusterAddresses\" : [\"10.0.0.1\", \"10.0.0.2\"]", "TAQ", true},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A fresh uuid for each row, u0 to u5, makes each read create a new cluster.
        std::string uuid = "u" + std::to_string(n++);
        // Starts with the opposite value, so the check below proves that the call wrote it.
        bool exists = true;
        Cluster* cl = read_cluster("{\"ClusterUUID\" : \"" + uuid + "\", \"Name\" : \"c\"" + c.members + "}", exists);
        ASSERT_NE(nullptr, cl) << c.members;
        EXPECT_FALSE(exists);
        EXPECT_STREQ(c.type, cl->get_cluster_type()) << c.members;
        EXPECT_EQ(c.vip, cl->is_cluster_vip_available()) << c.members;
        EXPECT_FALSE(cl->is_stale());
        EXPECT_EQ(cl, Cluster::find(uuid.c_str()));
        EXPECT_EQ(cl, Cluster::find(("U" + uuid.substr(1)).c_str())) << "uuids compare without case";
    }
    bool exists = false;
    EXPECT_EQ(nullptr, read_cluster("{\"Name\" : \"c\"}", exists));
}

TEST_F(ClusterTest, SecondElementRefreshesTheSameCluster)
{
    bool exists = false;
    Cluster* first = read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\", \"TcpPort\" : 14141, "
                                  "\"ClusterAddresses\" : [\"10.0.0.1\"]}",
                                  exists);
    ASSERT_NE(nullptr, first);
    read_hosts("{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n1\", \"HostID\" : \"h1\", \"VirtualMachineID\" : "
               "\"vm1\"}",
               exists);
    EXPECT_EQ(1, first->get_hostobjs_list()->count());
    // Set by hand to show that reading the element again is what clears it.
    first->set_stale(true);
    // The first address is empty although the second is not. The flag looks at the first alone, so
    // the cluster loses its virtual address here.
    Cluster* again = read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east2\", \"TcpPort\" : 15, "
                                  "\"ClusterType\" : \"x\", \"ClusterAddresses\" : [\"\", \"10.0.0.9\"]}",
                                  exists);
    EXPECT_EQ(first, again);
    EXPECT_TRUE(exists);
    EXPECT_STREQ("east2", again->name());
    EXPECT_EQ(15, again->get_tcp_port());
    EXPECT_STREQ("x", again->get_cluster_type());
    EXPECT_STREQ("", again->get_first_ip());
    EXPECT_FALSE(again->is_cluster_vip_available());
    EXPECT_EQ(0, again->get_hostobjs_list()->count()) << "host objects are rebuilt by the Hosts elements";
    EXPECT_FALSE(again->is_stale());
}

TEST_F(ClusterTest, WrongTypedMembersAreSkippedWithAWarning)
{
    bool exists = false;
    // The uuid is the one member that cannot be skipped: without a usable one there is no cluster
    // to create or find.
    EXPECT_EQ(nullptr, read_cluster("{\"ClusterUUID\" : 5, \"Name\" : \"c\"}", exists));
    EXPECT_EQ(1u, zebdouble::log_count(40991));
    Cluster* c = read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : 7, \"TcpPort\" : \"80\", \"ClusterType\" : [], "
                              "\"ClusterAddresses\" : \"10.0.0.1\"}",
                              exists);
    ASSERT_NE(nullptr, c);
    EXPECT_EQ(nullptr, c->name());
    EXPECT_EQ(0, c->get_tcp_port());
    EXPECT_STREQ("TAQ", c->get_cluster_type());
    EXPECT_EQ(nullptr, c->get_cluster_addresses());
    // One warning from the refused element above and four from this one: Name, TcpPort,
    // ClusterType and ClusterAddresses.
    EXPECT_EQ(5u, zebdouble::log_count(40991)) << zebdouble::all_log_text();
    // The typed accessors still work: nothing of the wrong type was stored.
    EXPECT_EQ(nullptr, c->get_first_ip());
    EXPECT_EQ(nullptr, read_hosts("{\"ClusterUUID\" : [\"u1\"], \"NodeName\" : \"n\"}", exists));
    // The node is still accepted when its address list has the wrong type; only that member is
    // dropped, so the node ends up without an address.
    EXPECT_NE(nullptr, read_hosts("{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n\", \"IPAddresses\" : \"1.2.3.4\"}",
                                  exists));
    EXPECT_EQ(nullptr, c->get_first_host_ip("n"));
}

TEST_F(ClusterTest, HostsElementsBuildNodesHostObjectsAndReachableAddress)
{
    bool exists = false;
    bool vm_exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, vm_exists);
    Cluster* c = read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}", exists);
    ASSERT_NE(nullptr, c);
    // Reset so that the true expected below comes from the host element, which reports whether the
    // cluster was known.
    exists = false;
    EXPECT_EQ(c, read_hosts("{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n1\", \"IPAddresses\" : [\"10.1.1.1\", "
                            "\"10.1.1.2\"], \"HostID\" : \"h1\", \"VirtualMachineID\" : \"vm1\", \"Name\" : "
                            "\"cs.example\"}",
                            exists));
    EXPECT_TRUE(exists);
    EXPECT_STREQ("10.1.1.1", c->get_first_host_ip());
    EXPECT_STREQ("10.1.1.1", c->get_first_host_ip("N1"));
    EXPECT_TRUE(c->is_hostip_partof_cluster("10.1.1.2"));
    // Addresses are compared whole; a leading part of one must not match.
    EXPECT_FALSE(c->is_hostip_partof_cluster("10.1.1"));
    EXPECT_STREQ("cs.example", c->get_cs_reachable_addr());
    ASSERT_NE(nullptr, c->get_hostobj_byname("N1"));
    EXPECT_EQ(c, c->get_hostobj_byname("n1")->get_cluster());
    EXPECT_EQ(vm, c->get_vm());
    EXPECT_EQ(c->get_hostobj_byname("n1"), vm->get_host());

    read_hosts("{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n2\", \"IPAddresses\" : [\"10.1.1.3\"], \"HostID\" : "
               "\"h2\", \"VirtualMachineID\" : \"vm2\"}",
               exists);
    EXPECT_EQ(nullptr, c->get_vm()) << "two host objects: not a cluster in one machine";
    // The addresses of all nodes in the order the nodes arrived, with a space after the last one
    // too.
    EXPECT_EQ("10.1.1.1 10.1.1.2 10.1.1.3 ", take_text(c->get_all_host_ipaddrs()));
    EXPECT_EQ(nullptr, read_hosts("{\"ClusterUUID\" : \"nope\", \"NodeName\" : \"n\"}", exists));
}

TEST_F(ClusterTest, AMachineNeverKeepsAHostThatWasDeleted)
{
    // Each "Clusters" element drops the cluster's host objects; a snapshot
    // whose "Hosts" element no longer names the machine, or the cluster's
    // removal, must not leave the machine pointing at a deleted host.
    bool exists = false;
    bool vm_exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, vm_exists);
    const std::string cluster = "{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}";
    const std::string with_vm = "{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n1\", \"HostID\" : \"h1\", "
                                "\"VirtualMachineID\" : \"vm1\"}";
    Cluster* c = read_cluster(cluster, exists);
    ASSERT_NE(nullptr, read_hosts(with_vm, exists));
    ASSERT_NE(nullptr, vm->get_host());

    read_cluster(cluster, exists);
    EXPECT_EQ(nullptr, vm->get_host()) << "the host object went with the new Clusters element";
    // The same host returns in another machine, so vm1 must stay without a host.
    read_hosts("{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n1\", \"HostID\" : \"h1\", \"VirtualMachineID\" : "
               "\"vm2\"}",
               exists);
    EXPECT_EQ(nullptr, vm->get_host());

    read_cluster(cluster, exists);
    read_hosts(with_vm, exists);
    ASSERT_NE(nullptr, vm->get_host());
    EXPECT_EQ(c, vm->get_host()->get_cluster());
    // A machine that a later host took over keeps the later one.
    Host* other = new Host("h9", "n9", "vm1");
    EXPECT_EQ(other, vm->get_host());
    // Emptying the list deletes the older host. Its destruction may clear the machine's link only
    // if the link still points to it, otherwise the newer host would be lost.
    c->get_hostobjs_list()->remove_all();
    EXPECT_EQ(other, vm->get_host());
    // This time the deleted host is the linked one, so the link has to be cleared.
    delete other;
    EXPECT_EQ(nullptr, vm->get_host());

    read_hosts(with_vm, exists);
    ASSERT_NE(nullptr, vm->get_host());
    Cluster::remove(c);
    EXPECT_EQ(nullptr, vm->get_host()) << "removing the cluster deleted its hosts";
}

TEST_F(ClusterTest, HostsDumpReadsBack)
{
    bool exists = false;
    Cluster* c = read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}", exists);
    read_hosts("{\"ClusterUUID\" : \"u1\", \"NodeName\" : \"n1\", \"IPAddresses\" : [\"10.1.1.1\"], \"HostID\" : "
               "\"h1\", \"VirtualMachineID\" : \"vm1\"}",
               exists);
    // n2 gets an address but no host object, so its dump entry carries neither HostID nor
    // VirtualMachineID.
    c->add_host_ip("n2", "10.2.2.2");
    VList dump;
    c->get_hosts_dump(dump);
    ASSERT_EQ(2, dump.count());
    TAQStrBuffer buf(256);
    ASSERT_TRUE(JSONGenerator::convert(buf, &dump, 0));
    EXPECT_STREQ("[{\"HostID\" : \"h1\",\n\"NodeName\" : \"n1\",\n\"VirtualMachineID\" : \"vm1\",\n\"ClusterUUID\" : "
                 "\"u1\",\n\"IPAddresses\" : [\"10.1.1.1\"]}, {\"NodeName\" : \"n2\",\n\"ClusterUUID\" : "
                 "\"u1\",\n\"IPAddresses\" : [\"10.2.2.2\"]}]",
                 buf.str());
    std::string text = buf.str();
    // A null address removes what the node has, not one particular entry. Together with emptying
    // the host list this leaves the cluster bare, so the values found later must come from the
    // dump.
    c->remove_host_ip("n1", nullptr);
    c->remove_host_ip("n2", nullptr);
    c->get_hostobjs_list()->remove_all();
    EXPECT_EQ(nullptr, c->get_first_host_ip());
    // The parsed list belongs to the test, and the pointer frees it at the end.
    std::unique_ptr<VList> back(parse(text));
    ASSERT_NE(nullptr, back);
    for (VElem* v = back->head(); v != nullptr; v = v->next())
        Cluster::create_hosts_from_json_data(v->getnvlist(), exists);
    // n2 is restored from its address alone, while n1 also gets its host object and id back.
    EXPECT_STREQ("10.1.1.1", c->get_first_host_ip("n1"));
    EXPECT_STREQ("10.2.2.2", c->get_first_host_ip("n2"));
    ASSERT_NE(nullptr, c->get_hostobj_byname("n1"));
    EXPECT_STREQ("h1", c->get_hostobj_byname("n1")->id());
}

TEST_F(ClusterTest, SweepRemovesUnconfirmedClustersWithTheirPingJobs)
{
    bool exists = false;
    read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}", exists);
    read_cluster("{\"ClusterUUID\" : \"u2\", \"Name\" : \"west\"}", exists);
    // The jobs are added before the first sweep, to show that a sweep that keeps both clusters
    // leaves their jobs alone.
    ZEBTaskScheduler::add_task(new NamedJob("ClusterPing:west"), false);
    ZEBTaskScheduler::add_task(new NamedJob("ClusterPing:east"), false);
    // Both clusters have just been read, so none is removed. The sweep also withdraws the
    // confirmation: u2 is not touched again before the next sweep and goes there.
    Cluster::remove_deleted_clusters();
    EXPECT_NE(nullptr, Cluster::find("u1"));
    EXPECT_NE(nullptr, Cluster::find("u2"));
    // The next snapshot names east only.
    read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}", exists);
    Cluster::remove_deleted_clusters();
    EXPECT_NE(nullptr, Cluster::find("u1"));
    EXPECT_EQ(nullptr, Cluster::find("u2"));
    EXPECT_EQ(nullptr, Cluster::find_by_name("west"));
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("clusterping:EAST"));
    // Removal outside the sweep takes the job too.
    Cluster* east = Cluster::find("u1");
    Cluster::remove(east);
    // The pointer is passed by reference and set to null, so the caller is not left with a deleted
    // cluster.
    EXPECT_EQ(nullptr, east);
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:east"));
    EXPECT_EQ(0, Cluster::get_clusters()->count());
}

TEST_F(ClusterTest, ARenamedClusterTakesItsPingJobAlong)
{
    // The ping job is named after the cluster and holds it by pointer: after
    // a rename the job of the old name must not survive the cluster.
    bool exists = false;
    Cluster* c = read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}", exists);
    ASSERT_NE(nullptr, c);
    // The rows build on each other and must stay in this order: the name goes from east to EAST,
    // to east-b, stays there when the element has no name, and ends as east-c. Each old_job names
    // the cluster as it was before its row, in any letter case.
    struct Case {
        const char* how;
        std::function<void()> rename;
        const char* old_job;
        bool old_job_stays;
    } cases[] = {
        {"same name", [&] { read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east\"}", exists); },
         "ClusterPing:east", true},
        {"other letter case", [&] { read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"EAST\"}", exists); },
         "ClusterPing:east", true},
        {"snapshot rename", [&] { read_cluster("{\"ClusterUUID\" : \"u1\", \"Name\" : \"east-b\"}", exists); },
         "ClusterPing:EAST", false},
        {"no name member", [&] { read_cluster("{\"ClusterUUID\" : \"u1\"}", exists); }, "ClusterPing:east-b", true},
        {"create rename", [&] { Cluster::create("u1", "east-c", exists); }, "ClusterPing:east-b", false},
    };
    for (const Case& k : cases) {
        // Added before the rename, so the rename itself has to decide whether this job stays.
        ZEBTaskScheduler::add_task(new NamedJob(k.old_job), false);
        k.rename();
        EXPECT_EQ(k.old_job_stays, ZEBTaskScheduler::find_task(k.old_job) != nullptr) << k.how;
        // Clears away a job that was meant to stay, so that it cannot be mistaken for the one of
        // the next row.
        ZEBTaskScheduler::remove_tasks(k.old_job);
    }
    EXPECT_STREQ("east-c", c->name());
    // After all the renames, removal must look for the job under the current name.
    ZEBTaskScheduler::add_task(new NamedJob("ClusterPing:east-c"), false);
    Cluster::remove(c);
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:east-c"));
}

TEST_F(ClusterTest, CreateKeepsStaleFlagAndRenames)
{
    bool exists = true;
    Cluster* c = Cluster::create("u1", "east", exists);
    ASSERT_NE(nullptr, c);
    EXPECT_FALSE(exists);
    // Unlike reading a cluster element, create() does not confirm the cluster, so it counts as
    // stale until a snapshot names it.
    EXPECT_TRUE(c->is_stale());
    // The uuid matches without case, so this finds the same cluster and changes its name instead
    // of adding a second one.
    EXPECT_EQ(c, Cluster::create("U1", "east-2", exists));
    EXPECT_TRUE(exists);
    EXPECT_STREQ("east-2", c->name());
    EXPECT_EQ(c, Cluster::find_by_name("east-2"));
    EXPECT_EQ(nullptr, Cluster::find_by_name("EAST-2")) << "names compare exactly";
    // An empty uuid or a null name is refused, and nothing is created.
    EXPECT_EQ(nullptr, Cluster::create("", "x", exists));
    EXPECT_EQ(nullptr, Cluster::create("u9", nullptr, exists));
}

TEST_F(ClusterTest, PrincipalNames)
{
    // The id is what stands before the first "@", and the name is the id without its last "-" and
    // what follows. So "a-b-c@x@y" gives the id "a-b-c" and the name "a-b". Without a "-" both are
    // equal, and "@x" gives two empty strings.
    struct {
        const char* principal;
        const char* id;
        const char* name;
    } cases[] = {
        {"abc@domain", "abc", "abc"},
        {"east-1@zeb", "east-1", "east"},
        {"a-b-c@x@y", "a-b-c", "a-b"},
        {"plain", "plain", "plain"},
        {"@x", "", ""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.id, take_text(Cluster::get_cluster_id(c.principal))) << c.principal;
        EXPECT_EQ(c.name, take_text(Cluster::get_cluster_name(c.principal))) << c.principal;
    }
    // Longer ids are cut to 4095 characters instead of overrunning or being refused.
    std::string longp(5000, 'p');
    EXPECT_EQ(4095u, take_text(Cluster::get_cluster_id(longp.c_str())).size());
    EXPECT_EQ(nullptr, Cluster::get_cluster_id(nullptr));
}

TEST_F(ClusterTest, AddressBuffersAreBounded)
{
    Cluster* c = cluster("u1", "east");
    // Longer than the address fields hold: 47 of the 60 characters are kept.
    std::string sixty(60, '9');
    c->set_lastworking_ipaddr(sixty.c_str());
    EXPECT_EQ(sixty.substr(0, 47), c->get_lastworking_ipaddr());
    c->set_cs_reachable_addr(sixty.c_str());
    EXPECT_EQ(47u, std::strlen(c->get_cs_reachable_addr()));
    // The default applies until a port is set; a set one is cut to seven characters.
    EXPECT_STREQ("2410", c->get_bind_port());
    c->set_bind_port("123456789");
    EXPECT_STREQ("1234567", c->get_bind_port());
}

TEST_F(ClusterTest, ServiceCountsFollowAttachAndDetach)
{
    Cluster* c = cluster("u1", "east");
    QuillonService* s = service("S");
    ServiceGroup* g1 = group(c, "g1", s);
    ServiceGroup* g2 = group(c, "g2", s);
    ASSERT_NE(nullptr, c->get_zeb_list());
    // Each attached group adds one to the count of its service, so two groups of S in this cluster
    // give 2.
    EXPECT_EQ(2, c->get_zeb_list()->inquire("S", false)->gets32());
    EXPECT_STREQ("S", c->get_first_quillon_service());
    g1->detach_from(s);
    EXPECT_EQ(1, c->get_zeb_list()->inquire("s", false)->gets32());
    g2->detach_from(s);
    // The entry goes when its count reaches zero, rather than staying with a 0.
    EXPECT_EQ(nullptr, c->get_zeb_list()->inquire("S", false));
    // Removing a service that is not counted reports false and changes nothing.
    EXPECT_FALSE(c->remove_quillon_service("S"));
    EXPECT_FALSE(c->add_quillon_service(nullptr));
}

// A cluster may hold groups of thousands of services: the counts keep the
// order of first arrival, match names without regard to case and follow
// every attach and detach.
TEST_F(ClusterTest, ServiceCountsOfManyServicesKeepTheirOrder)
{
    Cluster* c = cluster("u1", "east");
    const int n = 3000;
    std::vector<std::string> names;
    // 7919 and 3000 have no common factor, so i * 7919 % 3000 yields each number from 0 to 2999
    // exactly once, but not in rising order: 0, 1919, 838 and so on. A list that sorted its names
    // would fail the order check below.
    for (int i = 0; i < n; ++i)
        names.push_back("Svc" + std::to_string((i * 7919) % n));
    // Each round names the services in the same order, so the counts reach 3 while the list stays
    // at n entries.
    for (int round = 0; round < 3; ++round)
        for (const std::string& name : names)
            ASSERT_TRUE(c->add_quillon_service(name.c_str()));
    NVList* list = c->get_zeb_list();
    ASSERT_EQ(n, list->count());
    int i = 0;
    for (NVElem* e = list->head(); e != nullptr; e = e->next(), ++i) {
        ASSERT_STREQ(names[i].c_str(), e->name());
        ASSERT_EQ(3, e->gets32());
    }
    // Down to one for the even ones, gone for the odd ones.
    for (int k = 0; k < n; ++k) {
        // Svc1919 becomes SVC1919, so one of the removals has to find its entry without regard to
        // case.
        std::string upper = "SVC" + names[k].substr(3);
        ASSERT_TRUE(c->remove_quillon_service(upper.c_str()));
        ASSERT_TRUE(c->remove_quillon_service(names[k].c_str()));
        // Even and odd refer to the position in `names`, not to the number in the name. Two
        // removals bring a count from 3 to 1, and the third one takes the entry out.
        if (k % 2) {
            ASSERT_TRUE(c->remove_quillon_service(names[k].c_str()));
        }
    }
    ASSERT_EQ(n / 2, list->count());
    i = 0;
    // The survivors are the even positions, hence the step of 2; their relative order must not
    // change when neighbours leave.
    for (NVElem* e = list->head(); e != nullptr; e = e->next(), i += 2) {
        ASSERT_STREQ(names[i].c_str(), e->name());
        ASSERT_EQ(1, e->gets32());
    }
    // Already gone after its third removal, so one more has nothing to take.
    EXPECT_FALSE(c->remove_quillon_service(names[1].c_str()));
    // A service that left and comes back goes to the end.
    ASSERT_TRUE(c->add_quillon_service(names[1].c_str()));
    EXPECT_STREQ(names[1].c_str(), list->tail()->name());
    EXPECT_EQ(1, list->tail()->gets32());
    EXPECT_STREQ(names[0].c_str(), c->get_first_quillon_service());
}

TEST_F(ClusterTest, GroupsOfTheClusterAndResetToUnknown)
{
    Cluster* east = cluster("u1", "east");
    Cluster* west = cluster("u2", "west");
    QuillonService* s = service("S", "west");
    ServiceGroup* a = group(east, "a", s, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* b = group(east, "b", s, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* w = group(west, "w", s, SERVICE_GROUP_STATE_ONLINE);
    NVList all(false, false);
    east->get_all_sgs(all);
    EXPECT_EQ(2, all.count());
    // Groups are listed under "cluster:group", which keeps equal group names of different clusters
    // apart.
    EXPECT_NE(nullptr, all.inquire("east:a", false));
    // Without a service name the reset covers both groups of east whatever their state was, and
    // leaves west alone.
    east->reset_service_group_states();
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, a->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, b->get_state());
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, w->get_state());
    // With a service name only groups of that service are reset, so an unknown name changes
    // nothing.
    west->reset_service_group_states("nope");
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, w->get_state());
    west->reset_service_group_states("S");
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, w->get_state());
}

TEST_F(ClusterTest, WaitingTasksAreTriedForEveryCountedService)
{
    cluster("u0", "east");  // the local cluster controls both services
    Cluster* c = cluster("u1", "west");
    QuillonService* s1 = service("S1");
    QuillonService* s2 = service("S2");
    group(c, "g1", s1, SERVICE_GROUP_STATE_OFFLINE);
    group(c, "g2", s2, SERVICE_GROUP_STATE_OFFLINE);
    EXPECT_FALSE(c->try_initiate_inprogress_tasks()) << "no task waits";
    EXPECT_EQ(0u, zebdouble::log_count(40328));

    for (QuillonService* s : {s1, s2}) {
        Task* t = Task::create("QuillonService", s->name(), "Start", nullptr, 0);
        ASSERT_TRUE(s->add_task(t));
        // The task now waits for west, the cluster whose groups hold both services. That pending
        // entry is what gives c something to initiate below.
        t->add_pending_cluster(const_cast<char*>("west"), true);
    }
    // Removes what adding the tasks logged, so the count of 40328 is the work of the next call
    // alone.
    clear_records();
    // The call must go on after its first success: both S1 and S2 have a waiting task, and two
    // messages are expected.
    EXPECT_TRUE(c->try_initiate_inprogress_tasks());
    ASSERT_EQ(2u, zebdouble::log_count(40328));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Initiated in-progress task for 'quillon service' 'S2'."));
    EXPECT_EQ(TASK_IN_PROGRESS, s1->get_in_progress_task()->get_state());
    EXPECT_EQ(TASK_IN_PROGRESS, s2->get_in_progress_task()->get_state());
    EXPECT_FALSE(c->try_initiate_inprogress_tasks()) << "an initiated task is not initiated again";
}

TEST_F(ClusterTest, DumpFormCarriesRuntimeValues)
{
    Cluster* c = cluster("u1", "east");
    c->set_lastworking_ipaddr("10.0.0.7");
    const std::string dump = take_text(c->get_dump_JSON());
    EXPECT_NE(std::string::npos, dump.find("\"RuntimeAttributes\" : {\"State\" : 0,\n\"FirstSnapshotRecvsent\" : 0,\n"
                                           "\"VIPAvailable\" : 0,\n\"HBStatus\" : 1,"))
        << dump;
    // Checked separately from the first part, which leaves the members between the two pieces
    // open.
    EXPECT_NE(std::string::npos, dump.find("\"LastWorkingIPAddr\" : \"10.0.0.7\",\n\"CSReachableAddr\" : "
                                           "\"\",\n\"BindPort\" : \"2410\",\n\"ZEBList\" : {}}}"))
        << dump;
}

TEST_F(ClusterTest, HostsKeepBoundedFieldsAndLinkTheirMachine)
{
    bool exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm9", "vm9", "kvm", "host", nullptr, exists);
    std::string longname(5000, 'n');
    // This host is linked to the machine by its constructor alone, without a cluster or a snapshot
    // element.
    Host h("h1", longname.c_str(), "vm9");
    EXPECT_EQ(4095u, std::strlen(h.name()));
    EXPECT_EQ(&h, vm->get_host());
    // Without a machine the member VirtualMachineID is left out rather than written empty. The
    // dump form of such a host is the same as the plain one.
    Host bare("h2", "n2", nullptr);
    EXPECT_EQ("{\"HostID\" : \"h2\",\n\"NodeName\" : \"n2\"}", take_text(bare.to_JSON()));
    EXPECT_EQ(take_text(bare.to_JSON()), take_text(bare.get_dump_JSON()));
    // Unlike the hosts built directly above, this one is looked up by its id afterwards. Ids
    // compare without case, and a second create with the same id returns the first host and sets
    // `exists`.
    Host* a = Host::create("x1", "n", nullptr, exists);
    EXPECT_FALSE(exists);
    EXPECT_EQ(a, Host::create("x1", "n", nullptr, exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(a, Host::find("X1"));
    EXPECT_EQ(nullptr, Host::create("", "n", nullptr, exists));
    // The pointer is set to null by the call, as with clusters, and the id can no longer be found.
    EXPECT_TRUE(Host::remove(a));
    EXPECT_EQ(nullptr, a);
    EXPECT_EQ(nullptr, Host::find("x1"));
}
