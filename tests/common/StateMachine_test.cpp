/*
 * Feeds state reports into ServiceGroup::change_state and checks what follows from them. Three
 * groups form a chain, p above g above c, so a report on g can be followed upwards and downwards.
 * Results are read in four places: the ordered log ids, the requests posted, the counters kept by
 * the neighbours, and the subtasks waiting on a group. The setters, by contrast, place a group in
 * a state without telling its neighbours, and the tests use them to prepare a starting point.
 * Records are cleared just before the report under test, so that the preparation does not show up
 * in the comparison.
 */
#include <string>
#include <vector>

#include "BizFixture.h"

using namespace biztest;

namespace {

// The group's own lines; the services' state lines (40222) are checked by count.
std::vector<s32> group_log_ids()
{
    // The order is kept, as the tests compare whole sequences and so also pin which step comes
    // before which.
    std::vector<s32> ids;
    for (s32 id : zebdouble::log_ids())
        if (id != 40222)
            ids.push_back(id);
    return ids;
}

// Group g of cluster west with parent p and child c; the local cluster east
// controls the service unless a test says otherwise. Everything the machine
// starts on these remote groups shows as a posted request.
class StateMachineTest : public BizTest {
protected:
    // Clusters come first, then the service, the groups and last the links, as each step uses what
    // the earlier ones made. In link() the parent is the first argument. The records are cleared
    // at the end, but the counters raised by linking stay.
    void SetUp() override
    {
        BizTest::SetUp();
        cluster("u1", "east");
        west = cluster("u2", "west");
        svc = service("S", "east");
        p = group(west, "p", svc, SERVICE_GROUP_STATE_ONLINE);
        g = group(west, "g", svc, SERVICE_GROUP_STATE_ONLINE);
        c = group(west, "c", svc, SERVICE_GROUP_STATE_ONLINE);
        pg = link(p, g, "firm");
        gc = link(g, c, "firm");
        clear_records();
    }

    // Turns each recorded request into a short text such as "-online west:g", from the operation
    // type and the first object name.
    std::vector<std::string> posted() const
    {
        std::vector<std::string> out;
        for (const auto& post : zebdouble::rec().posts) {
            const std::string& t = post.text;
            // The offsets are the lengths of the searched texts, 19 and 18 characters, so both
            // positions point at the first character of the value, which then runs to the next
            // quote. Both keys have to be in the request.
            size_t a = t.find("\"OperationType\" : \"") + 19;
            size_t n = t.find("\"ObjectNames\" : [\"") + 18;
            out.push_back(t.substr(a, t.find('"', a) - a) + " " + t.substr(n, t.find('"', n) - n));
        }
        return out;
    }

    Cluster* west = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup *p = nullptr, *g = nullptr, *c = nullptr;
    Dependency *pg = nullptr, *gc = nullptr;
};

}  // namespace

TEST_F(StateMachineTest, UnchangedUnknownStateDoesNothing)
{
    bool exists = false;
    ServiceGroup* fresh = ServiceGroup::create("fresh", west, exists);
    svc->add_service_group(fresh);
    clear_records();
    // The group is new and therefore already unknown, so the report brings neither a new state nor
    // a fault.
    fresh->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    EXPECT_TRUE(zebdouble::rec().log.empty());
    EXPECT_TRUE(zebdouble::rec().calls.empty());
}

TEST_F(StateMachineTest, GroupControlledElsewhereSkipsThePolicyStep)
{
    // Asking for S again returns the existing service, so the controller is changed on the very
    // object the three groups belong to.
    QuillonService* other = service("S", "west");
    ASSERT_EQ(svc, other);
    svc->set_controller_cluster("west");
    // Starting point for the checks below: g is online, so p misses no child and c has one parent
    // that is not offline.
    EXPECT_EQ(0, p->get_non_online_children());
    EXPECT_EQ(1, c->get_non_offline_parents());
    // State 3 is offline plus faulted. The fault count is not stored, as that is part of the
    // policy step, but the counters of both neighbours still move.
    g->change_state(3, 1);
    EXPECT_TRUE(group_log_ids().empty()) << zebdouble::all_log_text();
    EXPECT_EQ(0, g->get_fault()) << "FaultedFlag unchanged";
    ASSERT_EQ(1u, zebdouble::log_count(40222)) << "the service is told";
    EXPECT_EQ(1, p->get_non_online_children()) << "offline_completed(4) told the parent";
    EXPECT_EQ(0, c->get_non_offline_parents()) << "the child was told as well";
}

TEST_F(StateMachineTest, FaultOnTheController)
{
    g->change_state(3, 1);
    EXPECT_EQ((std::vector<s32>{50069, 50032, 50034, 50077, 50300, 50301}), group_log_ids())
        << zebdouble::all_log_text();
    ASSERT_TRUE(zebdouble::rec().log[0].debug);
    // The first entry gives the raw numbers and the second the same change in words: 4 is online,
    // 3 is offline | faulted, and 64 is none.
    EXPECT_EQ(" The service group 'west:g' has previous_fault = [0], new_fault = [1]\n\tprevious state = [4], new "
              "state = [3]\n\tIState = [64]",
              zebdouble::rec().log[0].text);
    EXPECT_EQ(zebdouble::rec().log[1].text,
              std::string("The service group 'west:g' has '0' previous fault, '1' new fault.The previous state was "
                          "'online' and the new state is 'offline | faulted'. The internal intended state flag is "
                          "'none'"));
    EXPECT_EQ(1, g->get_fault());
    EXPECT_EQ(0, g->get_action_flag());
    EXPECT_EQ(64, g->get_istate());
    // The link from p to g is firm, so the fault of the child posts an offline for the parent and
    // marks the parent with its fault policy flag.
    EXPECT_EQ((std::vector<std::string>{"-offline west:p"}), posted()) << "the firm parent is taken offline";
    EXPECT_EQ(1, p->get_fp_flag());
    EXPECT_EQ(1, p->get_non_online_children());
    EXPECT_EQ(1u, zebdouble::log_count(40222));

    // A second offline report with a new fault: no second propagation, no completion event.
    clear_records();
    // The state is 3 before and after, just the fault count goes from 1 to 2. The new count is
    // stored, but p has already counted g as not online and must not count it a second time.
    g->change_state(3, 2);
    EXPECT_EQ((std::vector<s32>{50069, 50032, 50033}), group_log_ids());
    EXPECT_EQ(2, g->get_fault());
    EXPECT_TRUE(posted().empty());
    EXPECT_EQ(1, p->get_non_online_children());

    // Online report after the fault: recovery handed to the parent policies.
    clear_records();
    // The first fault set this flag on p. It is cleared by hand, since p never reports a state of
    // its own in this test.
    p->set_fp_flag(0);
    g->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ((std::vector<s32>{50069, 50041, 50042, 50027, 50302, 50310}), group_log_ids())
        << zebdouble::all_log_text();
    EXPECT_EQ(0, g->get_fault());
    EXPECT_EQ(0, g->get_action_flag());
    EXPECT_EQ(64, g->get_istate());
    EXPECT_EQ(0, p->get_non_online_children());
}

TEST_F(StateMachineTest, OfflineWithReversePendingRestartsTheGroup)
{
    // With a soft link the parent is left alone, so the online of g itself is the one request
    // expected below.
    pg->set_fault_policy(FaultPolicy::find("soft"));
    g->set_action_flag(1);
    // The action flag with this internal state says that g is being taken offline in order to come
    // back. The offline report therefore turns the state into online and posts the request, and
    // the flag stays set until that has been answered.
    g->set_istate(SERVICE_GROUP_ISTATE_OFFLINE_REVERSE);
    clear_records();
    g->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ((std::vector<s32>{50069, 50032, 50036, 50035, 50078, 50309, 50038, 50073}), group_log_ids())
        << zebdouble::all_log_text();
    EXPECT_EQ(1, g->get_action_flag());
    EXPECT_EQ(SERVICE_GROUP_ISTATE_ONLINE, g->get_istate());
    EXPECT_EQ((std::vector<std::string>{"-online west:g"}), posted());
    EXPECT_EQ(20, g->get_intended_operations_state()) << "policy online keeps its pending state";
}

TEST_F(StateMachineTest, RestartCycle)
{
    // The internal state walks through the restart: offline restart until the offline report
    // comes, online restart while the posted online is under way, and none after the online
    // report, which also clears the action flag.
    g->set_action_flag(1);
    g->set_istate(SERVICE_GROUP_ISTATE_OFFLINE_RESTART);
    pg->set_fault_policy(FaultPolicy::find("soft"));
    g->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ((std::vector<s32>{50069, 50032, 50076, 50078, 50309, 50039, 50073}), group_log_ids())
        << zebdouble::all_log_text();
    EXPECT_EQ(SERVICE_GROUP_ISTATE_ONLINE_RESTART, g->get_istate());
    EXPECT_EQ((std::vector<std::string>{"-online west:g"}), posted());
    clear_records();
    g->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ((std::vector<s32>{50069, 50041, 50046, 50027, 50309}), group_log_ids()) << zebdouble::all_log_text();
    EXPECT_EQ(0, g->get_action_flag());
    EXPECT_EQ(SERVICE_GROUP_ISTATE_NONE, g->get_istate());
}

TEST_F(StateMachineTest, PlainReportsAndPartialStates)
{
    // Each row is a state before, a state reported, the new fault count and the ids expected. The
    // rows 1 to 8 and 1 to 10 differ by the fault bit 2: the second adds 50049 and the ids 50077,
    // 50300 and 50301, which the fault test above also shows.
    struct {
        s32 from, to, fault;
        std::vector<s32> logs;
    } cases[] = {
        {4, 1, 0, {50069, 50032, 50040}},
        {1, 4, 0, {50069, 50041, 50047}},
        {1, 8, 0, {50069, 50048}},
        {1, 10, 1, {50069, 50048, 50049, 50077, 50300, 50301}},
        {4, 16, 0, {50069, 50050}},
        {1, 6, 3, {50069, 50041, 50043, 50077, 50300, 50301, 50027, 50302, 50314}},
    };
    for (const auto& k : cases) {
        // The groups live through all rows, so the marks a faulted row leaves on g and p are reset
        // by hand. The records are cleared after that, because the setters write log lines of
        // their own.
        g->set_state(k.from);
        g->set_fault(0);
        p->set_state(SERVICE_GROUP_STATE_ONLINE);
        p->set_fp_flag(0);
        p->set_action_flag(0);
        p->set_istate(64);
        clear_records();
        g->change_state(k.to, k.fault);
        EXPECT_EQ(k.logs, group_log_ids()) << k.from << " -> " << k.to << "\n" << zebdouble::all_log_text();
    }
}

TEST_F(StateMachineTest, FirstProbeThenOffline)
{
    bool exists = false;
    ServiceGroup* fresh = ServiceGroup::create("fresh", west, exists);
    svc->add_service_group(fresh);
    // An unknown child is counted as unprobed and not as missing, so just one of the two counters
    // of p moves when the link is made.
    link(p, fresh);
    EXPECT_EQ(1, p->get_unprobed_children());
    EXPECT_EQ(0, p->get_non_online_children());
    fresh->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ(0, p->get_unprobed_children());
    EXPECT_EQ(1, p->get_non_online_children()) << "offline_completed(16) follows the first probe";
    // The intended state has left unset, which shows that the completion step ran; the group
    // without a service in the next test keeps unset.
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_NONE, fresh->get_intended_operations_state());
}

TEST_F(StateMachineTest, UnreferencedGroupTellsNobody)
{
    bool exists = false;
    ServiceGroup* loose = ServiceGroup::create("loose", west, exists);
    // The new state is stored even though no service holds the group, but there is nobody to tell.
    loose->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, loose->get_state());
    EXPECT_EQ(0u, zebdouble::log_count(40222));
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_UNSET, loose->get_intended_operations_state()) << "no completion event";
}

TEST_F(StateMachineTest, OneOnlineReportCompletesEveryWaitingSubtask)
{
    g->set_state(SERVICE_GROUP_STATE_OFFLINE);
    // The group waits with the value 20. Subtasks a and b carry the same value and are completed
    // by the report; the third carries 18 and is left waiting.
    g->set_intended_operations_state(20);
    Task task("QuillonService", "S", "Start", nullptr, "t1");
    Subtask* a = task.add_subtask("ServiceGroup", "west:g", "west:g", "online", "TAQ");
    Subtask* b = task.add_subtask("ServiceGroup", "west:g", "west:g", "online", "TAQ");
    Subtask* other = task.add_subtask("ServiceGroup", "west:g", "west:g", "online", "TAQ");
    for (Subtask* s : {a, b, other}) {
        g->add_subtask(s);
    }
    a->set_custom_flag("IntendedOperationsState", 20);
    b->set_custom_flag("IntendedOperationsState", 20);
    other->set_custom_flag("IntendedOperationsState", 18);
    g->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(SUBTASK_COMPLETED, a->get_state());
    EXPECT_EQ(SUBTASK_COMPLETED, b->get_state());
    EXPECT_EQ(SUBTASK_PLANNED, other->get_state());
    ASSERT_EQ(1, g->get_subtasks()->count());
    // Completed subtasks are taken off the list of the group during the report, so the remaining
    // one has to be found although two were removed before it.
    EXPECT_EQ(other, g->get_subtasks()->head()->getobject());
    auto progress = progress_lines(task);
    ASSERT_EQ(2u, progress.size());
    EXPECT_EQ("Service Group <b>g</b> is now online", progress[0]);
    EXPECT_EQ(2, task.get_subtasks_completed());
    EXPECT_EQ(TASK_PRECHECKS, task.get_state()) << "one subtask is still planned";
    // The pending 20 gives way to the plain online state once the report has come.
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_ONLINE, g->get_intended_operations_state());
    EXPECT_NE(0, g->get_sg_online_response_time());
}

TEST_F(StateMachineTest, OfflineCompletionStopsTheMachineOfTheGroup)
{
    bool exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, exists);
    vm->set_state(2);
    // The host record ties vm1 to cluster u2, which is west. Through it the offline of g can reach
    // a virtual machine.
    Parsed host = parse_object("{\"ClusterUUID\" : \"u2\", \"NodeName\" : \"n1\", \"HostID\" : \"h1\", "
                               "\"VirtualMachineID\" : \"vm1\"}");
    Cluster::create_hosts_from_json_data(host.object(), exists);
    // The group already exists, so this reading returns g and serves to switch on its VMStop
    // setting.
    Parsed element = parse_object("{\"GroupName\" : \"g\", \"ClusterName\" : \"west\", \"VMStop\" : \"true\"}");
    ASSERT_EQ(g, ServiceGroup::create_from_json_data(element.object(), exists));
    g->set_intended_operations_state(18);
    Task task("QuillonService", "S", "Start", nullptr, "t7");
    Subtask* st = task.add_subtask("ServiceGroup", "west:g", "west:g", "offline", "TAQ");
    Subtask* vm_st = task.add_subtask("VirtualMachine", "vm1", "vm1", "stop", "kvm");
    // Both flags are set before the stop subtask is planned on the machine, so the machine has
    // them from the start.
    vm_st->set_custom_flag("IntendedOperationsState", 6);
    vm_st->set_custom_flag("VMSGRefCount", 1);
    ASSERT_TRUE(vm->add_planned_subtask(vm_st));
    g->add_subtask(st);
    st->set_custom_flag("IntendedOperationsState", 18);
    clear_records();
    g->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ(SUBTASK_COMPLETED, st->get_state());
    // The machine is already off: its stop subtask ends without a command.
    EXPECT_EQ(SUBTASK_COMPLETED, vm_st->get_state());
    EXPECT_STREQ("Virtual machine is already offline", vm_st->get_command_str());
    // Both subtasks have ended, the one of the group and the one of the machine, so nothing is
    // left planned and the task is complete.
    EXPECT_EQ(TASK_COMPLETE, task.get_state());
    EXPECT_EQ("Service Group <b>g</b> is now offline", progress_lines(task).at(0));
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_OFFLINE, g->get_intended_operations_state());
}

TEST_F(StateMachineTest, PendingStateRequestRetriesPlannedOnlines)
{
    Task task("QuillonService", "S", "Start", nullptr, "t1");
    task.add_operation_option("-switch");
    Subtask* st = task.add_subtask("ServiceGroup", "west:g", "west:g", "online", "TAQ");
    g->add_subtask(st);
    // The online has been waiting since before the report; its task was given an option that has
    // to reappear in the request.
    st->set_custom_flag("IntendedOperationsState", 12);
    st->set_custom_flag("IgnoreUnknownTiers", 1);
    g->set_state(SERVICE_GROUP_STATE_OFFLINE);
    g->set_req_state_update_flag(1);
    c->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);  // goes only because unprobed children are ignored
    clear_records();
    // The group is already offline, so the report changes no state. The update request set above
    // is what makes it look at its waiting onlines again, and it is used up by doing so.
    g->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_EQ(0, g->get_req_state_update_flag());
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    const std::string& text = zebdouble::rec().posts[0].text;
    EXPECT_NE(std::string::npos, text.find("\"OperationOptions\" : [\"-switch\"]")) << text;
    // Active and not completed: the request has been sent, and the group has yet to report online.
    EXPECT_EQ(SUBTASK_ACTIVE, st->get_state());
}

TEST_F(StateMachineTest, FirmChildrenGateAPolicyOnline)
{
    // Set directly, so c is offline without g having been told; the check asks the child itself
    // for its state.
    c->set_state(SERVICE_GROUP_STATE_OFFLINE);
    EXPECT_FALSE(g->is_every_firm_child_online());
    EXPECT_NE(std::string::npos,
              zebdouble::all_log_text().find("The service group 'west:g' has a Firm child 'west:c' which is not online."));
    // The child stays offline from here on. First the policy is changed and then the controller,
    // so each reason for not counting the link is seen alone.
    gc->set_fault_policy(FaultPolicy::find("soft"));
    EXPECT_TRUE(g->is_every_firm_child_online());
    gc->set_fault_policy(FaultPolicy::find("firm"));
    svc->set_controller_cluster("west");
    EXPECT_TRUE(g->is_every_firm_child_online()) << "links the local cluster does not control do not count";
}

TEST_F(StateMachineTest, FaultIsNotHandedToParentsOfOtherControllers)
{
    QuillonService* foreign = service("F", "west");
    ServiceGroup* other_parent = group(west, "op", foreign, SERVICE_GROUP_STATE_ONLINE);
    // Now g belongs to S, controlled by east, and to F, controlled by west. It shares just F with
    // op and just S with p, so the fault may go to p alone.
    foreign->add_service_group(g);
    link(other_parent, g, "firm");
    clear_records();
    g->change_state(3, 1);
    // The same ids as for the plain fault on the controller, followed by 50028 for the parent that
    // is passed over.
    EXPECT_EQ((std::vector<s32>{50069, 50032, 50034, 50077, 50300, 50301, 50028}), group_log_ids())
        << zebdouble::all_log_text();
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Parent [west:op] and Child [west:g] do not share a ZEB "
                                                                "controlled by this cluster. Hence not propagating "
                                                                "fault to parent"));
    EXPECT_EQ((std::vector<std::string>{"-offline west:p"}), posted()) << "only the parent of the local service";
    EXPECT_EQ(0, other_parent->get_fp_flag());
    EXPECT_EQ(2u, zebdouble::log_count(40222)) << "both services of the group are told";
}

TEST_F(StateMachineTest, ParentsHearOnlineFirstChildrenHearOfflineFirst)
{
    // Both are set directly, so the counters of c still describe g as online. The checks below
    // therefore compare with a value taken beforehand and not with a fixed number.
    g->set_state(SERVICE_GROUP_STATE_OFFLINE);
    p->set_state(SERVICE_GROUP_STATE_OFFLINE);
    Task task("QuillonService", "S", "Start", nullptr, "t1");
    Subtask* waits_online = task.add_subtask("ServiceGroup", "west:p", "west:p", "online", "TAQ");
    waits_online->set_custom_flag("IntendedOperationsState", 12);
    p->add_subtask(waits_online);
    const s16 child_before = c->get_non_offline_parents();
    std::vector<s16> seen;
    // The hook runs at the moment a request is posted. Reading the counter of c there shows
    // whether the child had been told when the parent's online went out, which the final counts
    // could not show.
    zebdouble::rec().on_post = [&]() { seen.push_back(c->get_non_offline_parents()); };
    g->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    ASSERT_EQ(1u, seen.size()) << "the parent's waiting online went ahead";
    EXPECT_EQ(child_before, seen[0]) << "the child had not heard yet";
    EXPECT_EQ(child_before + 1, c->get_non_offline_parents());

    Subtask* waits_offline = task.add_subtask("ServiceGroup", "west:c", "west:c", "online", "TAQ");
    waits_offline->set_custom_flag("IntendedOperationsState", 10);
    waits_offline->set_custom_flag("-force", 1);  // g's offline set above is not in c's counters
    c->add_subtask(waits_offline);
    const s16 parent_before = p->get_non_online_children();
    // The second half turns the direction round: the hook now reads the counter of p while the
    // request comes from the child c.
    seen.clear();
    zebdouble::rec().on_post = [&]() { seen.push_back(p->get_non_online_children()); };
    g->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    ASSERT_EQ(1u, seen.size()) << "the child's waiting offline went ahead";
    EXPECT_EQ(parent_before, seen[0]) << "the parent had not heard yet";
    EXPECT_EQ(parent_before + 1, p->get_non_online_children());
}
