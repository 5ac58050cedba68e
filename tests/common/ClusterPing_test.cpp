/*
 * Checks how a cluster's working address is found: taken over directly when there is a single
 * virtual address, otherwise sought by pinging the node addresses, at once and then from a
 * scheduled job. The retry settings are placed in the recorder first, then the cluster is asked to
 * determine or recheck its address. Jobs run only when a test calls the scheduler, and due times
 * follow the fixture's clock, so hours pass by advancing it. The local cluster is the exception:
 * it gets no pings and tries direct connections instead.
 */
#include <string>

#include "BizFixture.h"
#include "ClusterPing.h"
#include "TAQTime.h"

using namespace biztest;

namespace {

class ClusterPingTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // local
    }

    // A cluster read from a snapshot with its addresses and two nodes.
    Cluster* peer(const char* uuid, const char* name, const char* addresses)
    {
        bool exists = false;
        // The cluster element has to be read before the host elements, which are refused for an
        // unknown uuid.
        Parsed c = parse_object(std::string("{\"ClusterUUID\":\"") + uuid + "\",\"Name\":\"" + name +
                                "\",\"ClusterAddresses\":" + addresses + "}");
        Cluster* cl = Cluster::create_from_json_data(c.object(), exists);
        // These texts lack their closing brace on purpose: the cluster's uuid and the brace are
        // appended in the loop.
        for (const char* h : {"{\"NodeName\":\"n1\",\"IPAddresses\":[\"10.0.0.1\",\"10.0.0.2\"]",
                              "{\"NodeName\":\"n2\",\"IPAddresses\":[\"10.0.1.1\"]"}) {
            Parsed hp = parse_object(std::string(h) + ",\"ClusterUUID\":\"" + uuid + "\"}");
            Cluster::create_hosts_from_json_data(hp.object(), exists);
        }
        return cl;
    }

    // Addresses come back in posting order and with repeats, so the result can be compared with
    // kAll or its size taken as three per batch.
    std::vector<std::string> ping_addresses()
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts)
            if (p.text.find("\"OperationType\" : \"-ping\"") != std::string::npos)
                out.push_back(p.address);
        return out;
    }

    // Each interval, in seconds, is used for `frequency` runs before the job moves on to the next
    // one. The settings are read when a job is requested, so this has to be called before that.
    void retry(std::vector<s32> intervals, u32 frequency)
    {
        zebdouble::rec().ping_retry_intervals = intervals;
        zebdouble::rec().ping_intervals_set = true;
        zebdouble::rec().ping_retry_frequency = frequency;
    }

    Cluster* east = nullptr;
};

// The order matters in the comparisons: both addresses of n1, then the one of n2, as peer() adds
// them.
const std::vector<std::string> kAll = {"10.0.0.1", "10.0.0.2", "10.0.1.1"};

}  // namespace

TEST_F(ClusterPingTest, LocalClusterIsNeitherPingedNorChanged)
{
    east->set_lastworking_ipaddr("10.9.9.9");
    // With retry settings in place a job would be scheduled for a remote cluster, so its absence
    // below is due to the cluster being local.
    retry({5}, 1);
    east->determine_working_ipaddr(true);
    east->check_lastworking_ipaddr(true);
    EXPECT_STREQ("10.9.9.9", east->get_lastworking_ipaddr());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:east"));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("This is the local cluster [u-east],  no need"));
}

TEST_F(ClusterPingTest, SingleVirtualAddressIsUsedWithoutPings)
{
    Cluster* west = peer("u-west", "west", "[\"192.0.2.10\"]");
    retry({5}, 1);
    west->determine_working_ipaddr(true);
    EXPECT_STREQ("192.0.2.10", west->get_lastworking_ipaddr());
    EXPECT_EQ(1u, zebdouble::log_count(40311));
    EXPECT_TRUE(zebdouble::rec().posts.empty());

    // With two virtual addresses neither is adopted; the node addresses are pinged and a job is
    // left to continue. The lookup in other letter case shows that job names compare without case.
    Cluster* north = peer("u-north", "north", "[\"192.0.2.20\", \"192.0.2.21\"]");
    north->determine_working_ipaddr(true);
    EXPECT_EQ(kAll, ping_addresses());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("clusterping:NORTH"));
}

TEST_F(ClusterPingTest, PingEnvelopeGoesToEveryNodeAddress)
{
    // A list holding one empty string counts as having no virtual address, which forces the way
    // through the node addresses.
    Cluster* west = peer("u-west", "west", "[\"\"]");
    west->ping_all_host_ipaddrs();
    ASSERT_EQ(3u, zebdouble::rec().posts.size());
    EXPECT_EQ(kAll, ping_addresses());
    for (const auto& p : zebdouble::rec().posts) {
        EXPECT_EQ("u-west", p.cluster_uuid);
        EXPECT_TRUE(p.verbose);
        EXPECT_EQ("{\"OperationType\" : \"-ping\",\n\"ObjectType\" : \"ObjectCache\",\n\"IsOperationList\" : 0,\n"
                  "\"SourceCluster\" : \"east\",\n\"SourceSystem\" : \"node1\",\n\"SourceMajorVersion\" : 393218,\n"
                  "\"SourceMaintVersion\" : 0}",
                  p.text);
    }
}

TEST_F(ClusterPingTest, WithoutRetryIntervalsOnlyOneBatch)
{
    Cluster* west = peer("u-west", "west", "[\"\"]");
    west->determine_working_ipaddr(true);
    EXPECT_EQ(kAll, ping_addresses());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));
}

TEST_F(ClusterPingTest, JobPingsUntilTheAddressIsKnownThenGoes)
{
    Cluster* west = peer("u-west", "west", "[\"\"]");
    retry({3600, 7200}, 2);
    west->determine_working_ipaddr(true);
    EXPECT_EQ(0u, zebdouble::log_count(40322));
    ASSERT_NE(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));
    // Forgets the batch that the request itself sent, so that the counts below come from the job's
    // runs.
    clear_records();
    ZEBTaskScheduler::schedule_tasks();  // the first run comes at the first pass
    EXPECT_EQ(kAll, ping_addresses());
    EXPECT_EQ(0u, zebdouble::log_count(50500));
    clock.advance(3599);
    ZEBTaskScheduler::schedule_tasks();  // not due again within the hour
    EXPECT_EQ(3u, ping_addresses().size());
    clock.advance(1);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(6u, ping_addresses().size());

    // A second request for the same cluster keeps the first job.
    ZEBScheduledTask* job = ZEBTaskScheduler::find_task("ClusterPing:west");
    // A job built from these settings would run every second. The pointer comparison proves that
    // the old one, with 3600 and 7200, is still in charge.
    retry({1}, 1);
    west->check_lastworking_ipaddr(true);
    EXPECT_EQ(job, ZEBTaskScheduler::find_task("ClusterPing:west"));
    clock.advance(1);
    ZEBTaskScheduler::schedule_tasks();  // two hourly runs done: the switch to 7200 s runs at once
    EXPECT_EQ(9u, ping_addresses().size());
    clock.advance(7198);  // 7200 s counted from the second hourly run
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(9u, ping_addresses().size());
    // Counted from the first run, the passes came at 0, 3600 and 3601 seconds, and it is now
    // 10800, which is 3600 + 7200. The extra run at the switch therefore does not shift the
    // schedule.
    clock.advance(1);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(12u, ping_addresses().size());

    west->set_lastworking_ipaddr("10.0.1.1");
    clear_records();
    // The clock has not moved since the last run, so the job goes at the next pass once an address
    // is known, without waiting for its due time and without another ping.
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));
    EXPECT_TRUE(ping_addresses().empty());
}

TEST_F(ClusterPingTest, WarningWhenTheRunCountReachesTheFrequency)
{
    Cluster* west = peer("u-west", "west", "[\"\"]");
    // With a frequency of 1 the first run already reaches the limit and warns. There is no further
    // interval to switch to, so the job stays on this one and goes on pinging: two passes times
    // three addresses give the 6 below.
    zebdouble::rec().ping_retry_intervals = {0};
    zebdouble::rec().ping_intervals_set = true;  // frequency absent: 1 with a warning
    west->determine_working_ipaddr(false);
    EXPECT_EQ(1u, zebdouble::log_count(40322));
    clear_records();
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, zebdouble::log_count(50500));
    ZEBTaskScheduler::schedule_tasks();  // interval 0: due at every pass, warning each time
    EXPECT_EQ(2u, zebdouble::log_count(50500));
    EXPECT_EQ(6u, ping_addresses().size());
}

TEST_F(ClusterPingTest, SecondJobForTheSameClusterIsRefused)
{
    Cluster* west = peer("u-west", "west", "[\"\"]");
    // The accepted list is allocated with new and not deleted here, while the refused one lives on
    // the stack. That works only as long as a refused call leaves the list to its caller.
    VList* first = new VList;
    first->append((s32)10);
    EXPECT_TRUE(west->add_cluster_ping_task(first, 1));
    VList second;
    second.append((s32)20);
    EXPECT_FALSE(west->add_cluster_ping_task(&second, 1));
}

TEST_F(ClusterPingTest, RecheckAfterASnapshot)
{
    Cluster* west = peer("u-west", "west", "[\"\"]");
    retry({30}, 1);
    // An address that still belongs to a node survives the recheck, and no job is needed.
    west->set_lastworking_ipaddr("10.0.0.2");
    west->check_lastworking_ipaddr(true);
    EXPECT_STREQ("10.0.0.2", west->get_lastworking_ipaddr());
    EXPECT_EQ(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));

    west->set_lastworking_ipaddr("172.16.0.1");  // no longer a node address
    west->check_lastworking_ipaddr(true);
    // The outdated address is emptied rather than kept as a fallback, since the job ends as soon
    // as an address is known and would otherwise never ping.
    EXPECT_STREQ("", west->get_lastworking_ipaddr());
    EXPECT_NE(nullptr, ZEBTaskScheduler::find_task("ClusterPing:west"));
    EXPECT_TRUE(zebdouble::rec().posts.empty());  // the job's first run pings

    Cluster* north = peer("u-north", "north", "[\"192.0.2.20\"]");
    // Although this is a valid node address, the single virtual address takes precedence over it.
    north->set_lastworking_ipaddr("10.0.0.1");
    north->check_lastworking_ipaddr(true);
    EXPECT_STREQ("192.0.2.20", north->get_lastworking_ipaddr());
    EXPECT_EQ(1u, zebdouble::log_count(40311));
}

TEST_F(ClusterPingTest, LocalClusterTriesDirectConnections)
{
    Parsed h = parse_object("{\"ClusterUUID\":\"u-east\",\"NodeName\":\"n1\",\"IPAddresses\":[\"10.5.0.1\","
                            "\"10.5.0.2\"]}");
    bool exists = false;
    Cluster::create_hosts_from_json_data(h.object(), exists);
    // The double returns this as the address that answered; the recorded argument shows which
    // candidates were offered, each followed by a space.
    zebdouble::rec().check_connect_result = "10.5.0.2";
    east->determine_local_working_ipaddr(false);
    EXPECT_STREQ("10.5.0.2", east->get_lastworking_ipaddr());
    ASSERT_EQ(1u, zebdouble::calls_of("do_check_connect").size());
    EXPECT_EQ("10.5.0.1 10.5.0.2 ", zebdouble::calls_of("do_check_connect")[0].arg);

    // An empty result means that no address answered, and the last known one is kept.
    zebdouble::rec().check_connect_result = "";
    east->determine_local_working_ipaddr(false);
    EXPECT_STREQ("10.5.0.2", east->get_lastworking_ipaddr());
}
