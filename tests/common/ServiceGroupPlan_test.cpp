/*
 * Checks how service groups are started and stopped in dependency order when a task plans them. A
 * test builds groups under the service S, joins them with link(), adds subtasks to the shared task
 * and calls plan_online or plan_offline. Some tests then stand in for the remote daemon by calling
 * change_state, which completes a group's subtask and lets the next group in the graph go ahead.
 * What was sent is read back from the zebdouble records; several tests clear these after building
 * their groups, so that set-up traffic is not counted.
 */
#include <string>

#include "BizFixture.h"

using namespace biztest;

namespace {

// The local cluster east controls S; the groups run on west, so every
// initiation is an operation posted to west's daemon.
class ServiceGroupPlanTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        svc = service("S", "east");
        // The fixture owns the task. It is made afresh for each test, and subtask_for() adds the
        // subtasks to it.
        task = new Task("QuillonService", "S", "Start", nullptr, "t1");
    }

    void TearDown() override
    {
        // The task goes first, while the objects that the base fixture tears down are still in
        // place.
        delete task;
        BizTest::TearDown();
    }

    // Adds the subtask that a plan call works on. With a group, the group's full name serves as
    // both identifier and name; with a null group the subtask is for the machine "vm1", which the
    // virtual machine tests create. The stop tests get the same "online" text as the start tests,
    // so the direction comes from the plan method called and not from here.
    Subtask* subtask_for(ServiceGroup* g, const char* type = "ServiceGroup")
    {
        Subtask* st = g != nullptr ? task->add_subtask(type, g->name(), g->name(), "online", "TAQ")
                                   : task->add_subtask(type, "vm1", "vm1", "start", "kvm");
        return st;
    }

    // The groups named by the "-online"/"-offline" operations posted so far.
    std::vector<std::string> posted(const char* op_type)
    {
        std::vector<std::string> out;
        for (const auto& p : zebdouble::rec().posts) {
            // The closing quote is part of the search text, so the type must match as a whole
            // value and not just as a prefix.
            if (p.text.find(std::string("\"OperationType\" : \"") + op_type + "\"") == std::string::npos)
                continue;
            size_t at = p.text.find("\"ObjectNames\" : [\"");
            if (at == std::string::npos)
                continue;
            // 18 is the length of the search text above, from its first quote to the quote that
            // opens the name. For "ObjectNames" : ["west:leaf"] the position then stands on the w,
            // and the copy runs up to the next quote. Just the first name of the array is taken,
            // so a post naming several groups would show up as one.
            at += 18;
            out.push_back(p.text.substr(at, p.text.find('"', at) - at));
        }
        return out;
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    QuillonService* svc = nullptr;
    Task* task = nullptr;
};

// Key of the custom flag in which a subtask carries the intended state. A waiting group and its
// subtask show the same number, such as 12 for a waiting start.
const char* const kIOS = "IntendedOperationsState";

}  // namespace

// Posts must come out in the order leaf, side, mid, top, although the plans are made from the top
// down. A parent is posted once its last child has come online, and the trigger is change_state on
// that child, not another plan call.
TEST_F(ServiceGroupPlanTest, StartFollowsTheDependencyGraphFromTheLeaves)
{
    // top > mid > leaf, and top > side; all offline.
    ServiceGroup* top = group(west, "top", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* mid = group(west, "mid", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* leaf = group(west, "leaf", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* side = group(west, "side", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(top, mid);
    link(mid, leaf);
    link(top, side);
    clear_records();

    Subtask* st_top = subtask_for(top);
    Subtask* st_mid = subtask_for(mid);
    Subtask* st_leaf = subtask_for(leaf);
    Subtask* st_side = subtask_for(side);
    // The return value 1 covers both outcomes: top and mid are merely put on hold, while leaf and
    // side are posted within the call.
    EXPECT_EQ(1, top->plan_online(nullptr, st_top));
    EXPECT_EQ(1, mid->plan_online(nullptr, st_mid));
    EXPECT_EQ(1, leaf->plan_online(nullptr, st_leaf));
    EXPECT_EQ(1, side->plan_online(nullptr, st_side));

    // Parents wait, leaves start.
    EXPECT_EQ(2u, zebdouble::log_count(50075));
    // 12 marks a start that waits for children, and 20 below a start that has been posted. The two
    // log entries belong to the two groups with children, top and mid.
    EXPECT_EQ(12, top->get_intended_operations_state());
    EXPECT_EQ(12, st_top->get_custom_flag(kIOS));
    EXPECT_EQ(12, mid->get_intended_operations_state());
    EXPECT_EQ((std::vector<std::string>{"west:leaf", "west:side"}), posted("-online"));
    EXPECT_EQ(20, leaf->get_intended_operations_state());

    // The leaf comes online: its parent starts; the top still waits for it.
    leaf->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(SUBTASK_COMPLETED, st_leaf->get_state());
    EXPECT_EQ((std::vector<std::string>{"west:leaf", "west:side", "west:mid"}), posted("-online"));
    side->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    // The count stays at three because top has a second child: side is online, but mid has been
    // asked to start and has not reported online yet.
    EXPECT_EQ(3u, posted("-online").size());
    mid->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ((std::vector<std::string>{"west:leaf", "west:side", "west:mid", "west:top"}), posted("-online"));
    top->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    for (Subtask* st : {st_top, st_mid, st_leaf, st_side})
        EXPECT_EQ(SUBTASK_COMPLETED, st->get_state());
    // A finished subtask also leaves the group's own list. The group may have no list or an empty
    // one, and both count as nothing left.
    EXPECT_EQ(nullptr, top->get_subtasks() != nullptr ? top->get_subtasks()->head() : nullptr);
}

// The mirror image of the start: a child may not stop while its parent is online. The leaf is
// planned first on purpose, so it has to be held at 10 without a post until top reports offline.
TEST_F(ServiceGroupPlanTest, StopFollowsTheDependencyGraphFromTheTop)
{
    ServiceGroup* top = group(west, "top", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* leaf = group(west, "leaf", svc, SERVICE_GROUP_STATE_ONLINE);
    link(top, leaf);
    clear_records();
    NVList args(false, false);
    // Names the service on whose behalf the groups stop. The name must reappear as the
    // ObjectContext of the posted operation, which is checked below.
    args.append("ZEBName", bo_strdup("S"), 0, nullptr, false);

    Subtask* st_leaf = subtask_for(leaf);
    Subtask* st_top = subtask_for(top);
    EXPECT_EQ(1, leaf->plan_offline(&args, st_leaf));
    EXPECT_EQ(1u, zebdouble::log_count(50020));
    EXPECT_EQ(10, leaf->get_intended_operations_state());
    // The arguments hold no "-force" entry, and the subtask records that as 0.
    EXPECT_EQ(0, st_leaf->get_custom_flag("-force"));
    EXPECT_TRUE(posted("-offline").empty());

    EXPECT_EQ(1, top->plan_offline(&args, st_top));
    EXPECT_EQ((std::vector<std::string>{"west:top"}), posted("-offline"));
    EXPECT_NE(std::string::npos, zebdouble::rec().posts.back().text.find("\"ObjectContext\" : \"S\""));
    top->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ((std::vector<std::string>{"west:top", "west:leaf"}), posted("-offline"));
    leaf->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ(SUBTASK_COMPLETED, st_top->get_state());
    EXPECT_EQ(SUBTASK_COMPLETED, st_leaf->get_state());
}

// With VMStart set and the machine's subtask in the same task, planning the group starts the
// machine and posts no "-online" for the group itself. The calls below build the chain that leads
// from group to machine: the host record ties cluster vmc to vm1, and the group belongs to vmc.
TEST_F(ServiceGroupPlanTest, VirtualMachineStartsInsteadOfTheGroup)
{
    bool exists = false;
    VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, exists);
    Parsed clus = parse_object("{\"ClusterUUID\":\"u-vmc\",\"Name\":\"vmc\"}");
    Cluster::create_from_json_data(clus.object(), exists);
    Parsed host = parse_object(
        "{\"ClusterUUID\":\"u-vmc\",\"NodeName\":\"n1\",\"HostID\":\"h1\",\"VirtualMachineID\":\"vm1\","
        "\"IPAddresses\":[\"10.1.1.1\"]}");
    Cluster::create_hosts_from_json_data(host.object(), exists);
    Parsed elem = parse_object("{\"GroupName\":\"g\",\"ClusterName\":\"vmc\",\"VMStart\":\"true\",\"State\":1}");
    ServiceGroup* g = ServiceGroup::create_from_json_data(elem.object(), exists);
    ASSERT_NE(nullptr, g);
    svc->add_service_group(g);
    ASSERT_NE(nullptr, g->get_vm());
    clear_records();

    // Added before the plan call, which finds this subtask in the task and moves it on; the test
    // itself never touches its flag or state.
    Subtask* vm_st = subtask_for(nullptr, "VirtualMachine");
    Subtask* st = subtask_for(g);
    EXPECT_EQ(1, g->plan_online(nullptr, st));
    // Planned (5), then requested at once (9): the group has no children.
    EXPECT_EQ(9, vm_st->get_custom_flag(kIOS));
    EXPECT_EQ(SUBTASK_ACTIVE, vm_st->get_state());
    EXPECT_EQ(1, g->get_req_state_update_flag());
    EXPECT_EQ(1u, zebdouble::log_count(50081));
    EXPECT_EQ(1u, zebdouble::log_count(50715));
    EXPECT_TRUE(posted("-online").empty());
}

// Stopping runs the other way round from starting: the group is posted at once, since it has no
// parent, and the machine's subtask is only marked with 6 to be dealt with later.
TEST_F(ServiceGroupPlanTest, StopPlanReservesTheMachinesStopSubtask)
{
    bool exists = false;
    VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, exists);
    Parsed clus = parse_object("{\"ClusterUUID\":\"u-vmc\",\"Name\":\"vmc\"}");
    Cluster::create_from_json_data(clus.object(), exists);
    Parsed host = parse_object("{\"ClusterUUID\":\"u-vmc\",\"NodeName\":\"n1\",\"HostID\":\"h1\","
                               "\"VirtualMachineID\":\"vm1\"}");
    Cluster::create_hosts_from_json_data(host.object(), exists);
    Parsed elem = parse_object("{\"GroupName\":\"g\",\"ClusterName\":\"vmc\",\"VMStop\":\"true\",\"State\":4}");
    ServiceGroup* g = ServiceGroup::create_from_json_data(elem.object(), exists);
    ASSERT_NE(nullptr, g);
    svc->add_service_group(g);
    Subtask* vm_st = subtask_for(nullptr, "VirtualMachine");
    Subtask* st = subtask_for(g);
    EXPECT_EQ(1, g->plan_offline(nullptr, st));
    EXPECT_EQ(6, vm_st->get_custom_flag(kIOS));
    EXPECT_EQ(1u, posted("-offline").size());
}

// A group named ClusterService is not stopped with the service. The plan still returns 1, because
// leaving the group out is no failure, but its subtask is taken out of the task. The check
// therefore looks the subtask up by name and does not read st again.
TEST_F(ServiceGroupPlanTest, InfrastructureGroupLeavesTheStopTask)
{
    ServiceGroup* cs = group(west, "ClusterService", svc, SERVICE_GROUP_STATE_ONLINE);
    Subtask* st = subtask_for(cs);
    EXPECT_EQ(1, cs->plan_offline(nullptr, st));
    EXPECT_EQ(1u, zebdouble::log_count(50098));
    EXPECT_EQ(nullptr, task->find_subtask("ServiceGroup", "west:ClusterService"));
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_UNSET, cs->get_intended_operations_state());
    // The records were not cleared in this test, so posts from the set-up are tolerated as long as
    // none is a stop.
    EXPECT_TRUE(zebdouble::rec().posts.empty() || posted("-offline").empty());
}

// The parent p belongs to both S and O, and its children are u (unknown state), o (online) and f
// (offline, in O alone). Asked for S, f does not count, so u alone decides: it blocks with false
// as second argument and passes with true, which writes the one log entry 50094.
TEST_F(ServiceGroupPlanTest, CanOnlineWithUnprobedAndForeignChildren)
{
    QuillonService* other = service("O", "east");
    ServiceGroup* parent = group(west, "p", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* unprobed = group(west, "u", svc, SERVICE_GROUP_STATE_UNKNOWN);
    ServiceGroup* online = group(west, "o", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* foreign = group(west, "f", other, SERVICE_GROUP_STATE_OFFLINE);
    other->add_service_group(parent);
    link(parent, unprobed);
    link(parent, online);
    link(parent, foreign);
    clear_records();
    EXPECT_FALSE(parent->can_online("S", false));
    EXPECT_TRUE(parent->can_online("S", true));
    EXPECT_EQ(1u, zebdouble::log_count(50094));
    EXPECT_FALSE(parent->can_online(nullptr, true));  // the foreign child holds the counters
    EXPECT_FALSE(parent->can_online("O", true));      // now the foreign child is inside the service
}

// The results seen here are 1 for may stop, 2 for wait on an online parent, and 3 for refused
// because another service also uses the group. The parent is looked at before the sharing, so
// force, the first argument, turns 3 into 1 but leaves 2 as it is.
TEST_F(ServiceGroupPlanTest, CanOfflineOfASharedGroup)
{
    QuillonService* other = service("O", "east");
    ServiceGroup* parent = group(west, "p", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* shared = group(west, "s", svc, SERVICE_GROUP_STATE_ONLINE);
    other->add_service_group(shared);
    link(parent, shared);
    // The service's own parent is online: wait, with or without force.
    EXPECT_EQ(2, shared->can_offline(false, "S", false));
    EXPECT_EQ(2, shared->can_offline(true, "S", false));
    parent->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ(3, shared->can_offline(false, "S", false));
    EXPECT_EQ(1, shared->can_offline(true, "S", false));

    // A planned stop of the shared group without force is rejected.
    Subtask* st = subtask_for(shared);
    // Null arguments carry no force, so the plan meets the same case as result 3 above and rejects
    // the subtask with a text for the user.
    EXPECT_EQ(0, shared->plan_offline(nullptr, st));
    EXPECT_EQ(SUBTASK_REJECTED, st->get_state());
    EXPECT_STREQ(SG_SHARED_OFFLINE_TEXT, st->get_msg_str());
    EXPECT_EQ(1u, zebdouble::log_count(50070));
}

TEST_F(ServiceGroupPlanTest, FlushDropsTheServicesSubtask)
{
    ServiceGroup* g = group(west, "g", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* child = group(west, "c", svc, SERVICE_GROUP_STATE_OFFLINE);
    // The offline child keeps g waiting, so its subtask is still in the group's list when flush is
    // called.
    link(g, child);
    Subtask* st = subtask_for(g);
    g->plan_online(nullptr, st);
    ASSERT_NE(nullptr, g->get_subtasks()->head());
    EXPECT_FALSE(g->flush(nullptr));
    NVList no_name(false, false);
    // Without a service name flush cannot tell whose subtask to drop. It returns false and leaves
    // the list as it was, both for null arguments and for a list lacking "ZEBName".
    EXPECT_FALSE(g->flush(&no_name));
    EXPECT_NE(nullptr, g->get_subtasks()->head());
    NVList args(false, false);
    args.append("ZEBName", bo_strdup("S"), 0, nullptr, false);
    EXPECT_TRUE(g->flush(&args));
    EXPECT_EQ(nullptr, g->get_subtasks()->head());
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_NONE, g->get_intended_operations_state());
}

// The group has no children, so the post is tried inside plan_online and its failure comes back
// directly as 0 with a failed subtask. The transport switch has to be set before that call.
TEST_F(ServiceGroupPlanTest, FailedInitiationFailsTheSubtask)
{
    ServiceGroup* g = group(west, "g", svc, SERVICE_GROUP_STATE_OFFLINE);
    zebdouble::rec().transport_fails = true;
    Subtask* st = subtask_for(g);
    EXPECT_EQ(0, g->plan_online(nullptr, st));
    EXPECT_EQ(SUBTASK_FAILED, st->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(50051));
}
