/*
 * Checks how clusters running inside a virtual machine prove they are alive, and how a silent one
 * is noticed. Time is steered by hand: the tests back-date the last sent, received or checked time
 * against one sampled `now`, then call the static heartbeat or check routine. Results are read
 * from the recorded posts and log counts, and from the cluster's heartbeat flag and its machine's
 * state. Both routines also stamp their own time, so a test has to back-date again before the next
 * pass can act.
 */
#include <string>

#include "BizFixture.h"
#include "TAQTime.h"

using namespace biztest;

namespace {

// Clusters whose single node runs in a virtual machine.
class ClusterLivenessTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // local
        west = cluster("u-west", "west");
        now = TAQGetElapsedTime(1);
    }

    // The machine is created before the host element that names it, so the new host can link to
    // it. The cluster with this uuid must exist already. Node name and host id are derived from
    // vm_id ("vm-a" gives "n-vm-a" and "h-vm-a"), so a second call with another vm_id adds a
    // second host instead of repeating the first.
    VirtualMachine* put_in_vm(const char* uuid, const char* vm_id)
    {
        bool exists = false;
        VirtualMachine* vm = VirtualMachine::create(vm_id, vm_id, "kvm", "host", nullptr, exists);
        Parsed h = parse_object(std::string("{\"ClusterUUID\":\"") + uuid + "\",\"NodeName\":\"n-" + vm_id +
                                "\",\"HostID\":\"h-" + vm_id + "\",\"VirtualMachineID\":\"" + vm_id + "\"}");
        Cluster::create_hosts_from_json_data(h.object(), exists);
        return vm;
    }

    size_t alive_posts(const char* uuid)
    {
        size_t n = 0;
        for (const auto& p : zebdouble::rec().posts)
            if (p.cluster_uuid == uuid && p.text.find("\"OperationType\" : \"-alive\"") != std::string::npos)
                ++n;
        return n;
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    u32 now = 0;
};

}  // namespace

TEST_F(ClusterLivenessTest, ClusterInAMachineSendsAliveToItsActiveControllers)
{
    put_in_vm("u-east", "vm-e");
    QuillonService* s = service("S", "west");
    group(east, "g", s, SERVICE_GROUP_STATE_ONLINE);
    Cluster::set_last_hb_sent_time(now - 30);  // not more than 60 / 2
    Cluster::heartbeat_with_controllers();
    EXPECT_EQ(0u, alive_posts("u-west"));
    // Half of 60 is 30, and 31 seconds is the first whole value above it, so this pass sends.
    Cluster::set_last_hb_sent_time(now - 31);
    Cluster::heartbeat_with_controllers();
    EXPECT_EQ(1u, alive_posts("u-west"));
    EXPECT_GE(Cluster::get_last_hb_sent_time(), now);
    Cluster::heartbeat_with_controllers();
    EXPECT_EQ(1u, alive_posts("u-west"));

    // The limit follows the interval: half of 10 is 5, and 6 seconds exceeds it.
    zebdouble::rec().hb_interval = 10;
    Cluster::set_last_hb_sent_time(now - 6);
    Cluster::heartbeat_with_controllers();
    EXPECT_EQ(2u, alive_posts("u-west"));
}

TEST_F(ClusterLivenessTest, NothingIsSentWithoutARemoteControllerOrMachine)
{
    QuillonService* s = service("S", "west");
    group(east, "g", s, SERVICE_GROUP_STATE_ONLINE);
    Cluster::set_last_hb_sent_time(now - 1000);
    Cluster::heartbeat_with_controllers();  // east is not in a machine
    EXPECT_TRUE(zebdouble::rec().posts.empty());

    put_in_vm("u-east", "vm-e");
    // The machine is in place now, but the only controller is the local cluster, so there is still
    // nobody to tell.
    s->set_controller_cluster("east");
    Cluster::heartbeat_with_controllers();
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    EXPECT_EQ(now - 1000, Cluster::get_last_hb_sent_time());
}

TEST_F(ClusterLivenessTest, SilentMachineClusterIsAskedAboutOncePerGroup)
{
    put_in_vm("u-west", "vm-w");
    QuillonService* s = service("S", "east");
    group(east, "ge", s, SERVICE_GROUP_STATE_ONLINE);
    group(west, "g1", s, SERVICE_GROUP_STATE_ONLINE);
    group(west, "g2", s, SERVICE_GROUP_STATE_ONLINE);
    // Drops what the setup itself logged, so the counts below belong to the checks alone.
    clear_records();
    west->set_last_msg_recv_time(now - 60);
    Cluster::set_last_check_time(now - 11);
    Cluster::check_hb_status();
    EXPECT_EQ(0u, zebdouble::log_count(40312));  // exactly the interval: not yet

    west->set_last_msg_recv_time(now - 61);
    Cluster::check_hb_status();  // checked less than 10 s ago: skipped
    EXPECT_EQ(0u, zebdouble::log_count(40312));
    Cluster::set_last_check_time(now - 11);
    Cluster::check_hb_status();
    // One report for g1 and one for g2; the group of east adds none.
    EXPECT_EQ(2u, zebdouble::log_count(40312));
    // The machine's status is asked once per group of the silent cluster.
    EXPECT_EQ(2u, zebdouble::log_count(50716));
    EXPECT_FALSE(west->get_hb_status());

    // Passed by until the cluster sends something.
    Cluster::set_last_check_time(now - 11);
    Cluster::check_hb_status();
    EXPECT_EQ(2u, zebdouble::log_count(40312));
    west->update_vm_cluster();
    EXPECT_TRUE(west->get_hb_status());
    EXPECT_EQ(4, VirtualMachine::find("vm-w")->get_state());
}

TEST_F(ClusterLivenessTest, ClusterWithTwoHostsIsNotWatched)
{
    put_in_vm("u-west", "vm-a");
    put_in_vm("u-west", "vm-b");
    QuillonService* s = service("S", "east");
    group(west, "g1", s, SERVICE_GROUP_STATE_ONLINE);
    // Far beyond the limit of 60 seconds, so only the second host can explain the missing report.
    west->set_last_msg_recv_time(now - 1000);
    Cluster::set_last_check_time(now - 11);
    Cluster::check_hb_status();
    EXPECT_EQ(0u, zebdouble::log_count(40312));
    EXPECT_TRUE(west->get_hb_status());
    west->update_vm_cluster();
    EXPECT_EQ(1, VirtualMachine::find("vm-a")->get_state());
}
