/*
 * Tests the parent-child links between service groups: which links are accepted or refused, and
 * what each group counts about the groups at the other end. State changes and unlinking move those
 * counters, and a change that frees a waiting planned online or offline posts an operation, which
 * the tests read back from recorded posts, log ids and subtask flags. Other tests run JSON
 * snapshots through refresh, sweep and creation, and hold the cycle check to time limits and an
 * independent search. clear_records() comes right before a step whose effects are counted, so that
 * set-up traffic is left out.
 */
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "BizFixture.h"

using namespace biztest;

namespace {

// Tests address a group as "cluster:group", such as "east:a", and a link as "parent>child", such
// as "east:a>east:b"; lookups ignore case.
class DependencyTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u1", "east");
        // The uuid "u2" matters later: ChildOnlineStartsWaitingOnlines names it in a host element
        // to tie a virtual machine to this cluster.
        west = cluster("u2", "west");
        svc = service("S");
    }

    // Holds all four counters in one value, so that a comparison also catches a counter that moved
    // when it should have stayed put.
    struct Counters {
        // In order: parents not offline, children not online, unprobed parents, unprobed children.
        s16 nop, noc, up, uc;
        bool operator==(const Counters& o) const { return nop == o.nop && noc == o.noc && up == o.up && uc == o.uc; }
    };

    static Counters counters(ServiceGroup* g)
    {
        // The order must match the fields of Counters. All four are s16 and bound by position, so
        // a swapped pair would still compile.
        return {g->get_non_offline_parents(), g->get_non_online_children(), g->get_unprobed_parents(),
                g->get_unprobed_children()};
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    QuillonService* svc = nullptr;
};

}  // namespace

// Each row fires one event at a new group whose counters all stand at 1 and checks all four
// afterwards. For example {COFF, 4, 1, 2, 1, 1} says that a child's offline with previous state 4
// raises noc from 1 to 2, while the row with previous state 1 leaves it at 1.
TEST_F(DependencyTest, CounterTable)
{
    // The first letter tells whose event it is, C for a child's and P for a parent's. The rest
    // names the handler: U unprobed, FP first probed, ON online, OFF offline, PART partial.
    enum Ev { CU, CFP, CON, COFF, CPART, PU, PFP, PON, POFF, PPART };
    struct Case {
        Ev ev;
        // Passed on as the handler's second argument. It decides whether a counter moves: CON
        // lowers noc for 1, 2, 3, 8 and 16 but leaves it alone for 4 and 6.
        s32 prev;
        // Expected totals, not differences. As every counter starts at 1, a 2 is a rise, a 0 is a
        // fall and a 1 means untouched.
        s16 nop, noc, up, uc;
    } cases[] = {
        {CU, 16, 1, 1, 1, 2},   {CU, 1, 1, 0, 1, 2},    {CU, 8, 1, 0, 1, 2},    {CU, 4, 1, 1, 1, 2},
        {CFP, 4, 1, 1, 1, 0},   {CON, 1, 1, 0, 1, 1},   {CON, 8, 1, 0, 1, 1},   {CON, 16, 1, 0, 1, 1},
        {CON, 2, 1, 0, 1, 1},   {CON, 3, 1, 0, 1, 1},   {CON, 4, 1, 1, 1, 1},   {CON, 6, 1, 1, 1, 1},
        {COFF, 4, 1, 2, 1, 1},  {COFF, 16, 1, 2, 1, 1}, {COFF, 6, 1, 2, 1, 1},  {COFF, 1, 1, 1, 1, 1},
        {COFF, 8, 1, 1, 1, 1},  {COFF, 2, 1, 1, 1, 1},  {CPART, 4, 1, 2, 1, 1}, {CPART, 16, 1, 2, 1, 1},
        {CPART, 1, 1, 1, 1, 1}, {CPART, 2, 1, 1, 1, 1}, {PU, 16, 1, 1, 2, 1},   {PU, 4, 0, 1, 2, 1},
        {PU, 8, 0, 1, 2, 1},    {PU, 1, 1, 1, 2, 1},    {PFP, 1, 1, 1, 0, 1},   {PON, 1, 2, 1, 1, 1},
        {PON, 16, 2, 1, 1, 1},  {PON, 2, 2, 1, 1, 1},   {PON, 3, 2, 1, 1, 1},   {PON, 4, 1, 1, 1, 1},
        {PPART, 1, 2, 1, 1, 1}, {PPART, 16, 2, 1, 1, 1}, {PPART, 4, 1, 1, 1, 1}, {POFF, 4, 0, 1, 1, 1},
        {POFF, 16, 0, 1, 1, 1}, {POFF, 8, 0, 1, 1, 1},  {POFF, 1, 1, 1, 1, 1},  {POFF, 2, 1, 1, 1, 1},
        {POFF, 3, 1, 1, 1, 1},
    };
    int n = 0;
    for (const Case& c : cases) {
        // A new group per row keeps one row's counts out of the next; n only makes the names
        // differ.
        ServiceGroup* g = group(east, ("g" + std::to_string(n++)).c_str(), svc);
        // Every counter at 1 first, so that rises and falls both show.
        g->child_unprobed(nullptr, 16);
        // The previous state is picked so that the counter does rise: with 4 this event adds one
        // to noc, with 1 it would add nothing, as the COFF rows show. The online event below uses
        // 1 for the same reason.
        g->child_offline_completed(nullptr, 4);
        g->parent_unprobed(nullptr, 16);
        g->parent_online_completed(nullptr, 1);
        // An assertion that ends the test, because the expected totals mean nothing unless the row
        // starts from 1, 1, 1, 1.
        ASSERT_TRUE((Counters{1, 1, 1, 1} == counters(g)));
        switch (c.ev) {
        case CU: g->child_unprobed(nullptr, c.prev); break;
        case CFP: g->child_first_probed(nullptr, c.prev); break;
        case CON: g->child_online_completed(nullptr, c.prev); break;
        case COFF: g->child_offline_completed(nullptr, c.prev); break;
        case CPART: g->child_partial_completed(nullptr, c.prev); break;
        case PU: g->parent_unprobed(nullptr, c.prev); break;
        case PFP: g->parent_first_probed(nullptr, c.prev); break;
        case PON: g->parent_online_completed(nullptr, c.prev); break;
        case POFF: g->parent_offline_completed(nullptr, c.prev); break;
        case PPART: g->parent_partial_completed(nullptr, c.prev); break;
        }
        Counters got = counters(g);
        EXPECT_TRUE((Counters{c.nop, c.noc, c.up, c.uc} == got))
            << "event " << c.ev << " prev " << c.prev << ": got nop " << got.nop << " noc " << got.noc << " up "
            << got.up << " uc " << got.uc;
    }
}

// A counter that slipped to -1 would read 0 after the next rise, and a group that should still
// wait would look free to go.
TEST_F(DependencyTest, CountersNeverGoBelowZero)
{
    ServiceGroup* g = group(east, "g", svc);
    // These four events are table rows that take one off (CON 1, CFP 4, POFF 4, PFP 1), here sent
    // to a new group whose counters are at 0.
    g->child_online_completed(nullptr, 1);
    g->child_first_probed(nullptr, 4);
    g->parent_offline_completed(nullptr, 4);
    g->parent_first_probed(nullptr, 1);
    // Each of these two events lowers one counter and raises another. The child event would take
    // noc below 0, where it is held, and brings uc to 1; the parent event does the same with nop
    // and up. That gives 0, 0, 1, 1.
    g->child_unprobed(nullptr, 1);
    g->parent_unprobed(nullptr, 4);
    EXPECT_TRUE((Counters{0, 0, 1, 1} == counters(g)));
}

TEST_F(DependencyTest, LinksThatAreRefused)
{
    ServiceGroup* a = group(east, "a", svc);
    ServiceGroup* b = group(east, "b", svc);
    bool exists = false;
    // Created directly and added to no service, so that the link to it further down can be refused
    // for that reason alone.
    ServiceGroup* loner = ServiceGroup::create("loner", east, exists);
    ASSERT_NE(nullptr, link(a, b));
    EXPECT_EQ(nullptr, Dependency::link_service_groups(b, a, exists)) << "closes a cycle";
    EXPECT_EQ(nullptr, Dependency::link_service_groups(a, a, exists));
    EXPECT_EQ(nullptr, Dependency::link_service_groups(a, loner, exists)) << "no service holds the child";
    EXPECT_EQ(nullptr, Dependency::link_service_groups(nullptr, a, exists));
    // Linking the same pair again is no error: the call returns the link already there and sets
    // exists, which is how a caller tells a found link from a new one.
    Dependency* again = Dependency::link_service_groups(a, b, exists);
    EXPECT_TRUE(exists);
    EXPECT_EQ(Dependency::find("east:a", "east:b"), again);
    EXPECT_EQ(again, Dependency::find("EAST:A>east:b"));
    // Shows that link() without a policy argument makes a firm link. The reverse order finds
    // nothing, since a link has a direction.
    EXPECT_STREQ("firm", Dependency::get_dependency_type("east:a", "east:b"));
    EXPECT_EQ(nullptr, Dependency::get_dependency_type("east:b", "east:a"));
    EXPECT_TRUE(a->is_ancestor_of(b));
    EXPECT_TRUE(b->is_descendant_of(a));
    EXPECT_FALSE(b->is_ancestor_of(a));
    // A group counts as its own ancestor, in keeping with the refusal above to link a group to
    // itself.
    EXPECT_TRUE(a->is_ancestor_of(a));
    EXPECT_FALSE(a->is_ancestor_of(nullptr));
}

// A new link adds to both ends at once, from the states the groups are in at that moment. Later
// state changes then adjust those counts step by step.
TEST_F(DependencyTest, NewLinksCountTheirEndsStates)
{
    ServiceGroup* p = group(east, "p", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* off = group(east, "off", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* unk = group(east, "unk", svc);
    link(p, off);
    link(p, unk);
    // The count is 1 and not 2: the unknown child is counted as unprobed, not as "not online".
    EXPECT_EQ(1, p->get_non_online_children());
    EXPECT_EQ(1, p->get_unprobed_children());
    EXPECT_EQ(1, off->get_non_offline_parents()) << "an online parent counts";
    EXPECT_EQ(1, unk->get_non_offline_parents());

    // The unknown child reports online through the state machine.
    unk->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(0, p->get_unprobed_children());
    // Bookkeeping of events, not a recount: online after unknown takes one off.
    EXPECT_EQ(0, p->get_non_online_children());
    // This is the child that was counted as not online, but the step before has already used up
    // that one count. Its own online therefore finds 0 and must not go lower.
    off->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(0, p->get_non_online_children()) << "at 0 it stays 0";
    // Online to unknown: unprobed +1, not-online unchanged.
    off->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    EXPECT_EQ(1, p->get_unprobed_children());
    EXPECT_EQ(0, p->get_non_online_children());
    ASSERT_EQ(0u, zebdouble::log_count(50074));

    // A second pair is needed because the first parent's counter already stands at 0, where a fall
    // would not show.
    ServiceGroup* p2 = group(east, "p2", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* c2 = group(east, "c2", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(p2, c2);
    EXPECT_EQ(1, p2->get_non_online_children());
    c2->change_state(SERVICE_GROUP_STATE_UNKNOWN, 0);
    EXPECT_EQ(0, p2->get_non_online_children()) << "offline to unknown takes one off";
    EXPECT_EQ(1, p2->get_unprobed_children());
}

// Removing a link must undo what the link had added to the counters, and must then look again at a
// parent that was held back by that child.
TEST_F(DependencyTest, UnlinkSettlesCountersAndRetriesAWaitingPolicyOnline)
{
    Cluster* w = west;
    ServiceGroup* p = group(w, "p", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* c = group(east, "c", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(p, c, "soft");
    EXPECT_EQ(1, p->get_non_online_children());
    // The plan sits on the group itself here, not on a subtask as in the task tests below. The
    // offline child is what keeps it waiting.
    p->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED);
    p->set_action_flag(1);
    clear_records();
    EXPECT_TRUE(Dependency::unlink_service_groups(p, c));
    EXPECT_EQ(0, p->get_non_online_children());
    ASSERT_EQ(1u, zebdouble::rec().posts.size()) << "the parent's planned online is tried at once";
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"OperationType\" : \"-online\""));
    EXPECT_EQ(nullptr, Dependency::find("west:p", "east:c"));
    EXPECT_EQ(0, Dependency::get_dependencies()->count());
    // The second call finds no link and reports false, without touching the counters again.
    EXPECT_FALSE(Dependency::unlink_service_groups(p, c));
    // The caller owns the returned list, hence the unique_ptr. The links in it are not the
    // caller's.
    std::unique_ptr<VList> children(p->get_dependencies(CHILD));
    ASSERT_NE(nullptr, children) << "an existing but empty list gives an empty list";
    EXPECT_EQ(0, children->count());
}

TEST_F(DependencyTest, DependencyListsByKind)
{
    ServiceGroup* a = group(east, "a", svc);
    ServiceGroup* b = group(east, "b", svc);
    ServiceGroup* c = group(east, "c", svc);
    // A group that has had no link yet gives null, unlike the empty list a group gives after its
    // last link was removed. Callers must cope with both.
    EXPECT_EQ(nullptr, b->get_dependencies(BOTH));
    Dependency* ab = link(a, b);
    Dependency* bc = link(b, c);
    std::unique_ptr<VList> both(b->get_dependencies(BOTH));
    ASSERT_NE(nullptr, both);
    ASSERT_EQ(2, both->count());
    // The list starts with the link in which b is the child and ends with the one in which b is
    // the parent.
    EXPECT_EQ(ab, both->head()->getobject());
    EXPECT_EQ(bc, both->tail()->getobject());
    std::unique_ptr<VList> none(a->get_dependencies(PARENT));
    EXPECT_EQ(nullptr, none);
    // A kind other than PARENT, CHILD or BOTH gives null, even though a does have a child link.
    EXPECT_EQ(nullptr, a->get_dependencies(7));
}

// A child's planned stop belongs to a task, and the task belongs to one service. The parent going
// offline releases the stop only if the child is a member of that service.
TEST_F(DependencyTest, PlannedOfflineOfAChildWaitsForItsServicesParents)
{
    QuillonService* other = service("Other");
    ServiceGroup* p = group(east, "p", other, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* c = group(west, "c", svc, SERVICE_GROUP_STATE_ONLINE);
    // Puts the parent in S as well, so that parent and child have a service in common while the
    // task below runs for Other, which does not yet hold the child.
    svc->add_service_group(p);
    link(p, c);
    Task task("QuillonService", "Other", "Start", nullptr, "t1");
    Subtask* st = task.add_subtask("ServiceGroup", "west:c", "west:c", "online", "TAQ");
    st->set_custom_flag("IntendedOperationsState", SERVICE_GROUP_IOPSTATE_OFFLINE | SERVICE_GROUP_IOPSTATE_PLANNED);
    c->add_subtask(st);
    clear_records();
    p->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    EXPECT_TRUE(zebdouble::rec().posts.empty()) << "the child is not in the task's service";
    // 10 is OFFLINE | PLANNED as set above, so the stop is still waiting.
    EXPECT_EQ(10, st->get_custom_flag("IntendedOperationsState"));

    // Same again with the child in the service: r = 1 starts the stop.
    other->add_service_group(c);
    // Needed from here on because the child is now in two services; PlannedOfflineOutcomes shows
    // the refusal without it.
    st->set_custom_flag("-force", 1);
    st->set_custom_flag("IgnoreUnknownTiers", 1);
    // The parent goes back online first, since it takes a new change from online to offline to
    // trigger the check again. What this step records is cleared.
    p->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    clear_records();
    // This time the stop is started, and the flag goes from 10 to 18: bit 8 is cleared and bit 16
    // set, while bit 2, the offline part, stays.
    p->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
    // Shared by S and Other: only the subtask's "-force" lets it go.
    EXPECT_EQ(18, st->get_custom_flag("IntendedOperationsState"));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    // The post must carry the subtask's force flag as an option, and as its context the service of
    // the task, not the child's other service.
    const std::string& text = zebdouble::rec().posts[0].text;
    EXPECT_NE(std::string::npos, text.find("\"OperationOptions\" : [\"-force\"],\n\"ObjectContext\" : \"Other\"}"))
        << text;
}

TEST_F(DependencyTest, PlannedOfflineOutcomes)
{
    // The child keeps waiting while another parent of the service is up, and
    // is refused when another service shares it and "-force" was not given.
    struct {
        bool second_parent;
        bool shared;
        // A subtask that has to wait stays PLANNED, so a later change can still start it; a
        // refused one becomes REJECTED.
        s32 subtask_state;
        bool debug_line;
    } cases[] = {{true, false, SUBTASK_PLANNED, true}, {false, true, SUBTASK_REJECTED, false}};
    int n = 0;
    for (const auto& c : cases) {
        // The two initialisers run in order, and n rises only after the second has read it, so
        // both names get the same number: p0 with c0, then p1 with c1.
        std::string pn = "p" + std::to_string(n), cn = "c" + std::to_string(n++);
        ServiceGroup* p = group(east, pn.c_str(), svc, SERVICE_GROUP_STATE_ONLINE);
        ServiceGroup* ch = group(west, cn.c_str(), svc, SERVICE_GROUP_STATE_ONLINE);
        link(p, ch);
        if (c.second_parent)
            link(group(east, (pn + "b").c_str(), svc, SERVICE_GROUP_STATE_ONLINE), ch);
        if (c.shared)
            service(("Other" + cn).c_str())->add_service_group(ch);
        Task task("QuillonService", "S", "Start", nullptr, "t9");
        Subtask* st = task.add_subtask("ServiceGroup", ch->name(), ch->name(), "online", "TAQ");
        // 10 is the OFFLINE | PLANNED value of the test above. No "-force" is set, which is what
        // the shared case depends on.
        st->set_custom_flag("IntendedOperationsState", 10);
        ch->add_subtask(st);
        clear_records();
        p->change_state(SERVICE_GROUP_STATE_OFFLINE, 0);
        EXPECT_TRUE(zebdouble::rec().posts.empty()) << cn;
        EXPECT_EQ(c.subtask_state, st->get_state()) << cn;
        EXPECT_EQ(c.debug_line, zebdouble::all_log_text().find("Cannot initiate offline for service group west:" + cn +
                                                               ".") != std::string::npos)
            << cn;
        // The refusal is logged under two ids, and its reason is also stored on the subtask.
        if (c.shared) {
            EXPECT_EQ(1u, zebdouble::log_count(50070));
            EXPECT_EQ(1u, zebdouble::log_count(50097));
            EXPECT_STREQ(SG_SHARED_OFFLINE_TEXT, st->get_msg_str());
        }
    }
}

// The mirror image of the planned offline: a parent's online waits for its children. The second
// half adds a virtual machine that has to be started before the group can go online.
TEST_F(DependencyTest, ChildOnlineStartsWaitingOnlines)
{
    bool exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm1", "vm1", "kvm", "host", nullptr, exists);
    ServiceGroup* p = group(west, "p", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* c = group(east, "c", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(p, c);
    Task task("QuillonService", "S", "Start", nullptr, "t1");
    Subtask* st = task.add_subtask("ServiceGroup", "west:p", "west:p", "online", "TAQ");
    st->set_custom_flag("IntendedOperationsState", 12);
    p->add_subtask(st);
    clear_records();
    // The online names the task and subtask it came from, so the post can be matched to the plan.
    c->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    ASSERT_EQ(1u, zebdouble::rec().posts.size()) << "its only child of the service is online";
    EXPECT_NE(std::string::npos, zebdouble::rec().posts[0].text.find("\"TaskContext\" : {\"TaskId\" : \"t1\",\n"
                                                                     "\"SubtaskId\" : 1}"));
    // From 12 to 20, bit 8 gives way to bit 16 and bit 4 stays, the same step as 10 to 18 for an
    // offline.
    EXPECT_EQ(20, st->get_custom_flag("IntendedOperationsState"));

    // A group whose machine starts with it: the machine is asked first.
    Parsed host = parse_object("{\"ClusterUUID\" : \"u2\", \"NodeName\" : \"n1\", \"HostID\" : \"h1\", "
                               "\"VirtualMachineID\" : \"vm1\"}");
    // The element's ClusterUUID "u2" is west and its VirtualMachineID is the machine made above,
    // so this call gives west its machine.
    ASSERT_NE(nullptr, Cluster::create_hosts_from_json_data(host.object(), exists));
    ASSERT_EQ(vm, west->get_vm());
    Parsed element = parse_object("{\"GroupName\" : \"p2\", \"ClusterName\" : \"west\", \"State\" : 1, "
                                  "\"VMStart\" : \"true\"}");
    // The group comes from JSON because VMStart is set there. It is in no service until the next
    // step adds it, and that must happen before the link is made.
    ServiceGroup* p2 = ServiceGroup::create_from_json_data(element.object(), exists);
    ASSERT_NE(nullptr, p2);
    svc->add_service_group(p2);
    ServiceGroup* c2 = group(east, "c2", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(p2, c2);
    Subtask* st2 = task.add_subtask("ServiceGroup", "west:p2", "west:p2", "online", "TAQ");
    st2->set_custom_flag("IntendedOperationsState", 12);
    p2->add_subtask(st2);
    // The machine's start is a planned subtask of the same task. The group's online can only ask
    // for it because it has been planned on the machine.
    Subtask* vm_st = task.add_subtask("VirtualMachine", "vm1", "vm1", "start", "kvm");
    vm_st->set_custom_flag("IntendedOperationsState", 5);
    ASSERT_TRUE(vm->add_planned_subtask(vm_st));
    clear_records();
    c2->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    // Only the state request to the group's cluster goes out: no online yet.
    for (const auto& post : zebdouble::rec().posts)
        EXPECT_EQ(std::string::npos, post.text.find("\"OperationType\" : \"-online\"")) << post.text;
    EXPECT_EQ(1u, zebdouble::log_count(50715));
    // From 5 to 9, bit 4 gives way to bit 8 and bit 1 stays. The machine's subtask is now active
    // while the group's own is still waiting.
    EXPECT_EQ(9, vm_st->get_custom_flag("IntendedOperationsState")) << "the machine's start was requested";
    EXPECT_EQ(SUBTASK_ACTIVE, vm_st->get_state());
    EXPECT_EQ("Attempting to start virtual machine <b>vm1</b> for service group <b>p2</b>", progress_lines(task).back());
    EXPECT_EQ(1, p2->get_req_state_update_flag());
    EXPECT_EQ(1u, zebdouble::log_count(50081));
    EXPECT_EQ(1, p2->get_subtasks()->count()) << "the subtask keeps waiting for the group's own online";
}

// Links must follow each snapshot: those still named keep their objects, those no longer named go,
// and new ones are added, with the counters right after every round.
TEST_F(DependencyTest, SnapshotPassesRefreshAndSweep)
{
    group(east, "a", svc);
    group(east, "b", svc);
    group(east, "c", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* a = ServiceGroup::find("east:a");
    // a is online before any link exists, so c will count it as a parent that is not offline. Only
    // then does the 0 checked at the end prove that the sweep took that count back.
    a->set_state(SERVICE_GROUP_STATE_ONLINE);
    const std::vector<std::string> first = {
        "{\"ParentSG\" : \"east:a\", \"ChildSG\" : \"east:b\", \"FaultPolicy\" : \"FIRM\"}",
        "{\"ParentSG\" : \"east:a\", \"ChildSG\" : \"east:c\"}",
        "{\"ParentSG\" : \"east:a\", \"ChildSG\" : \"east:nope\"}",
        "{\"ParentSG\" : 5, \"ChildSG\" : \"east:b\"}",
    };
    // One snapshot: refresh pass, sweep, creation pass (as the object cache runs it).
    auto consume = [&](const std::vector<std::string>& elements) {
        // Owns the parsed elements. The pointers in remaining lead into them, so this vector must
        // live until the creation pass is over.
        std::vector<Parsed> parsed;
        for (const std::string& e : elements)
            parsed.push_back(parse_object(e));
        std::vector<NVList*> remaining;
        for (Parsed& p : parsed) {
            bool exists = false;
            // With false as the last argument nothing is created. A link that exists is marked as
            // still wanted and sets exists; the other elements are kept for the creation pass.
            Dependency::create_from_json_data(p.object(), exists, false);
            if (!exists)
                remaining.push_back(p.object());
        }
        // The sweep runs before the creation pass. Otherwise a snapshot that turns a link round,
        // from a>b to b>a, would have the new link refused as a cycle because of the old one.
        Dependency::remove_deleted_dependencies();
        for (NVList* e : remaining) {
            bool exists = false;
            Dependency::create_from_json_data(e, exists, true);
        }
    };
    consume(first);
    // Two of the four elements give links: no group is called "east:nope", and a ParentSG that is
    // a number names no group.
    ASSERT_EQ(2, Dependency::get_dependencies()->count());
    Dependency* ab = Dependency::find("east:a", "east:b");
    Dependency* ac = Dependency::find("east:a", "east:c");
    ASSERT_NE(nullptr, ab);
    ASSERT_NE(nullptr, ac);
    EXPECT_STREQ("firm", ab->get_fault_policy()->name());
    EXPECT_EQ(FaultPolicy::find("taq"), ac->get_fault_policy()) << "no FaultPolicy member: the default policy";
    EXPECT_NE(std::string::npos, take_text(ab->to_JSON()).find("\"FaultPolicy\" : \"firm\""));
    EXPECT_EQ("{\"ParentSG\" : \"east:a\",\n\"ChildSG\" : \"east:c\",\n\"Name\" : \"east:a>east:c\",\n"
              "\"FaultPolicy\" : \"taq\",\n\"RuntimeAttributes\" : {}}",
              take_text(ac->get_dump_JSON()));
    EXPECT_EQ(1, a->get_non_online_children()) << "c is offline";
    EXPECT_EQ(1, a->get_unprobed_children()) << "b is unknown";

    // The same snapshot again must give the same objects, not equal new ones, so that pointers to
    // the links stay good.
    consume(first);
    EXPECT_EQ(ab, Dependency::find("east:a", "east:b"));
    EXPECT_EQ(ac, Dependency::find("east:a", "east:c"));

    consume({first[0]});
    EXPECT_EQ(ab, Dependency::find("east:a", "east:b"));
    EXPECT_EQ(nullptr, Dependency::find("east:a", "east:c"));
    EXPECT_EQ(1, Dependency::get_dependencies()->count());
    EXPECT_EQ(0, a->get_non_online_children()) << "the dropped link settled the parent's counter";
    EXPECT_EQ(0, ServiceGroup::find("east:c")->get_non_offline_parents());
    EXPECT_EQ(nullptr, ServiceGroup::find("east:c")->get_parents()->head());
}

TEST_F(DependencyTest, CycleCheckStaysLinearOnDiamondLattices)
{
    // 60 levels of two groups, each linked to both groups of the next level:
    // 2^60 paths from top to bottom, 120 groups.
    const int levels = 60;
    // Level l holds g[2 * l] and g[2 * l + 1], so g[0] and g[1] are the top and g[118] and g[119]
    // the bottom.
    std::vector<ServiceGroup*> g;
    for (int i = 0; i < 2 * levels; i++)
        g.push_back(group(east, ("d" + std::to_string(i)).c_str(), svc));
    for (int l = 0; l + 1 < levels; l++)
        for (int a = 0; a < 2; a++)
            for (int b = 0; b < 2; b++)
                ASSERT_NE(nullptr, link(g[2 * l + a], g[2 * (l + 1) + b], nullptr));
    ServiceGroup* outside = group(east, "outside", svc);
    // The clock covers the four searches below, not the building of the lattice. Still, each of
    // the 236 links made above had to pass the cycle check too.
    auto start = std::chrono::steady_clock::now();
    bool exists = false;
    // Searching from the top for a group it cannot reach walks the whole lattice.
    EXPECT_NE(nullptr, Dependency::link_service_groups(outside, g[0], exists));
    // The proposed child g[1] is at the top and already reaches g[119] at the bottom, the proposed
    // parent.
    EXPECT_EQ(nullptr, Dependency::link_service_groups(g[2 * levels - 1], g[1], exists)) << "would close a cycle";
    EXPECT_FALSE(g[1]->is_ancestor_of(g[0]));
    EXPECT_TRUE(g[2 * levels - 1]->is_descendant_of(outside));
    auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(ms, 1000) << "graph search took " << ms << " ms";
}

TEST_F(DependencyTest, CycleCheckAgreesWithAFullSearchOnEveryLinkTried)
{
    // Random links among 40 groups; each is refused exactly when the child
    // already reaches the parent, checked against a plain search of our own.
    const int n = 40;
    std::vector<ServiceGroup*> g;
    for (int i = 0; i < n; i++)
        g.push_back(group(east, ("r" + std::to_string(i)).c_str(), svc));
    // The test's own picture of the graph: below[x] lists the children of x. It is extended only
    // after a link was really made.
    std::vector<std::vector<int>> below(n);
    auto reaches = [&](int from, int to) {
        std::vector<char> seen(n, 0);
        std::vector<int> stack{from};
        // Marking a node when it is pushed keeps it from being pushed twice. The start itself is
        // compared too, so reaches(x, x) is true, just as is_ancestor_of() is for the same group.
        seen[from] = 1;
        while (!stack.empty()) {
            int x = stack.back();
            stack.pop_back();
            if (x == to)
                return true;
            for (int y : below[x])
                if (!seen[y]) {
                    seen[y] = 1;
                    stack.push_back(y);
                }
        }
        return false;
    };
    // A fixed seed makes every run try the same links, so a failure can be repeated. The unsigned
    // arithmetic wraps round, which is well defined.
    unsigned seed = 12345;
    auto next = [&seed]() {
        seed = seed * 1103515245u + 12345u;
        // Uses the upper bits, since the lowest bits of such a generator repeat after a short
        // period.
        return (seed >> 16) % n;
    };
    int refused = 0, made = 0;
    for (int t = 0; t < 600; t++) {
        int p = next(), c = next();
        if (p == c)
            continue;
        bool exists = false;
        // This and the next line must look at the graph before the link is tried, for afterwards
        // it may contain the new link. Both cannot be true, as a link that exists closes no cycle.
        bool cycle = reaches(c, p);
        bool had = std::find(below[p].begin(), below[p].end(), c) != below[p].end();
        Dependency* d = Dependency::link_service_groups(g[p], g[c], exists);
        if (cycle) {
            EXPECT_EQ(nullptr, d) << p << ">" << c;
            refused++;
        } else {
            ASSERT_NE(nullptr, d) << p << ">" << c;
            EXPECT_EQ(had, exists);
            if (!had) {
                below[p].push_back(c);
                made++;
            }
        }
        // Checks all four pairs of the two groups, each with itself included, also after a
        // refusal, which must leave the graph as it was.
        for (int a : {p, c})
            for (int b : {p, c})
                EXPECT_EQ(reaches(a, b), g[a]->is_ancestor_of(g[b])) << a << " " << b;
    }
    // Guards the test itself: with too few refusals or too few links the comparison would prove
    // little.
    EXPECT_GT(refused, 10);
    EXPECT_GT(made, 50);
    // A last check over the whole graph, on 14 by 20 pairs and in both directions of the question.
    for (int a = 0; a < n; a += 3)
        for (int b = 0; b < n; b += 2) {
            EXPECT_EQ(reaches(a, b), g[a]->is_ancestor_of(g[b])) << a << " " << b;
            EXPECT_EQ(reaches(a, b), g[b]->is_descendant_of(g[a])) << a << " " << b;
        }
}

TEST_F(DependencyTest, LinksMadeBottomUpAreCheckedWithoutWalkingTheSubtree)
{
    // A chain of diamonds linked from the bottom up: each new link's child
    // already has everything below it, its parent nothing above it. A check
    // that walks the child's subtree costs the square of the graph there,
    // while the same links made top down cost one short check each.
    const int levels = 2000;
    std::vector<ServiceGroup*> g;
    std::vector<QuillonService*> services;
    for (int i = 0; i < 2 * levels; i++) {
        // A new service every 40 groups, that is every 20 levels, gives 100 services. Links such
        // as those from level 19 to level 20 run from one service to the next.
        if (i % 40 == 0)
            services.push_back(service(("B" + std::to_string(i)).c_str()));
        g.push_back(group(east, ("b" + std::to_string(i)).c_str(), services.back()));
    }
    auto link_all = [&](bool bottom_up) {
        auto start = std::chrono::steady_clock::now();
        bool exists = false;
        int made = 0;
        for (int k = 0; k + 1 < levels; k++) {
            // Bottom up, k = 0 gives l = 1998, the link to the last level, and k = 1998 gives l =
            // 0. Top down, l is simply k.
            int l = bottom_up ? levels - 2 - k : k;
            for (int a = 0; a < 2; a++)
                for (int b = 0; b < 2; b++)
                    made += Dependency::link_service_groups(g[2 * l + a], g[2 * (l + 1) + b], exists) != nullptr;
        }
        // Four links between each pair of neighbouring levels, 4 * 1999 = 7996. An existing link
        // would be counted as well, so this does not tell new links from old ones.
        EXPECT_EQ(4 * (levels - 1), made);
        return std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - start)
            .count();
    };
    auto unlink_all = [&]() {
        for (int l = 0; l + 1 < levels; l++)
            for (int a = 0; a < 2; a++)
                for (int b = 0; b < 2; b++)
                    EXPECT_TRUE(Dependency::unlink_service_groups(g[2 * l + a], g[2 * (l + 1) + b]));
    };
    long top_down = link_all(false);
    // Without this the second run would only find the links of the first and would measure
    // nothing.
    unlink_all();
    long bottom_up = link_all(true);
    // The top-down run on the same machine is the yardstick, so no absolute speed is assumed. The
    // extra 20000 us keep the limit from getting too tight when that run is very short: 10000 us
    // would allow 60000.
    EXPECT_LT(bottom_up, 4 * top_down + 20000) << "top down " << top_down << " us, bottom up " << bottom_up << " us";
    bool exists = false;
    // The speed must not cost correctness: the link from the bottom back to the top is still
    // refused.
    EXPECT_EQ(nullptr, Dependency::link_service_groups(g[2 * levels - 1], g[0], exists)) << "would close a cycle";
    EXPECT_TRUE(g[0]->is_ancestor_of(g[2 * levels - 2]));
    EXPECT_FALSE(g[2 * levels - 2]->is_ancestor_of(g[0]));
}

TEST_F(DependencyTest, StoppingDropsLinksWithoutStartingAnything)
{
    // The daemon's stop order: policies first, then the links. A policy
    // online that waits for its children must not be started (or even
    // checked against the freed policies) while the links go.
    ServiceGroup* p = group(west, "p", svc, SERVICE_GROUP_STATE_OFFLINE);
    // One child of each policy, so that both kinds of link are dropped while the parent waits. In
    // the test of unlinking above, the same plan posts an online.
    ServiceGroup* firm_child = group(east, "c1", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* soft_child = group(east, "c2", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(p, firm_child, "firm");
    link(p, soft_child, "soft");
    p->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_ONLINE | SERVICE_GROUP_IOPSTATE_PLANNED);
    p->set_action_flag(1);
    clear_records();

    // Set before anything is freed. The links go after their policies, so dropping them must not
    // look at a policy again.
    BusinessObject::destroy_objects = true;
    FaultPolicy::destroy();
    Dependency::destroy();
    // The message reads posts[0] only when the check fails, and then there is at least one post.
    EXPECT_TRUE(zebdouble::rec().posts.empty()) << zebdouble::rec().posts[0].text;
    EXPECT_EQ(0u, zebdouble::log_count(50715)) << "no machine is started";
    EXPECT_TRUE(zebdouble::log_ids().empty()) << zebdouble::all_log_text();
    // Null and an empty list are both accepted; what matters is that no pointer to a freed link is
    // left.
    std::unique_ptr<VList> links(p->get_dependencies(BOTH));
    EXPECT_TRUE(links == nullptr || links->count() == 0) << "the groups hold no freed links";
    std::unique_ptr<VList> up(firm_child->get_dependencies(PARENT));
    EXPECT_TRUE(up == nullptr || up->count() == 0);
}

TEST_F(DependencyTest, RemovingAGroupRemovesItsLinksFirst)
{
    ServiceGroup* p = group(east, "p", svc, SERVICE_GROUP_STATE_ONLINE);
    ServiceGroup* m = group(east, "m", svc, SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* c = group(east, "c", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(p, m);
    link(m, c);
    EXPECT_EQ(1, p->get_non_online_children());
    // The parent m is offline, so c counts no parent that is not offline, while p, checked just
    // before, counts m as a child that is not online.
    EXPECT_EQ(0, c->get_non_offline_parents());
    svc->remove_service_group(m);  // the last service lets go: the group goes
    EXPECT_EQ(nullptr, ServiceGroup::find("east:m"));
    EXPECT_EQ(0, Dependency::get_dependencies()->count());
    EXPECT_EQ(0, p->get_non_online_children()) << "the parent's counter was settled";
    EXPECT_EQ(0, p->get_children()->count());
    EXPECT_EQ(0, c->get_parents()->count());

    Dependency* pc = link(p, c);
    ASSERT_NE(nullptr, pc);
    EXPECT_TRUE(Dependency::remove(pc));
    // remove() takes the pointer by reference and sets the caller's variable to null. That is also
    // why the null case below needs a variable of its own.
    EXPECT_EQ(nullptr, pc);
    Dependency* none = nullptr;
    EXPECT_FALSE(Dependency::remove(none));
}

// Group names may hold '>', so two links can share a name: "east:a" to
// "east:b>east:c" and "east:a>east:b" to "east:c". The link table keeps one
// entry for the name, the first link's.
TEST_F(DependencyTest, LinksNamedAlikeShareOneTableEntry)
{
    // The quirky names are chosen so that parent, ">" and child run together into the same text
    // for two different pairs.
    for (const char* name : {"a", "b>east:c", "a>east:b", "c"})
        group(east, name, svc);
    Parsed one = parse_object("{\"ParentSG\" : \"east:a\", \"ChildSG\" : \"east:b>east:c\"}");
    Parsed two = parse_object("{\"ParentSG\" : \"east:a>east:b\", \"ChildSG\" : \"east:c\"}");
    bool exists = false;
    Dependency* first = Dependency::create_from_json_data(one.object(), exists, true);
    Dependency* second = Dependency::create_from_json_data(two.object(), exists, true);
    ASSERT_NE(nullptr, first);
    ASSERT_NE(nullptr, second);
    const char* shared = "east:a>east:b>east:c";
    ASSERT_STREQ(shared, first->name());
    ASSERT_STREQ(shared, second->name());
    EXPECT_EQ(first, Dependency::find(shared));
    HashTable* table = HashTable_inquire("ZEB_Dependency_Hash");
    ASSERT_NE(nullptr, table);
    // Goes through the bucket itself, because find() returns one link and could not show a second
    // entry under the same name.
    NVList* bucket = table->bucket(ht_func(table->size(), shared));
    int entries = 0;
    for (NVElem* e = bucket->head(); e != nullptr; e = e->next())
        entries += std::string(e->name()) == shared;
    EXPECT_EQ(1, entries);
    // The list holds both links although the table has one entry, so the number of links has to be
    // taken from the list.
    EXPECT_EQ(2, Dependency::get_dependencies()->count());

    // Removing the second link removes that one, not the first of its name.
    ServiceGroup* a = ServiceGroup::find("east:a");
    ServiceGroup* bc = ServiceGroup::find("east:b>east:c");
    ServiceGroup* ab = ServiceGroup::find("east:a>east:b");
    ServiceGroup* c = ServiceGroup::find("east:c");
    ASSERT_TRUE(a && bc && ab && c);
    // Removal has to go by the link and not by its name: taking out the shared name would leave
    // the first link impossible to find.
    ASSERT_TRUE(Dependency::remove(second));
    EXPECT_EQ(1, Dependency::get_dependencies()->count());
    EXPECT_EQ(first, Dependency::find(shared));
    ASSERT_NE(nullptr, a->get_children());
    EXPECT_EQ(1, a->get_children()->count()) << "the first link is still the parent's";
    EXPECT_TRUE(ab->get_children() == nullptr || ab->get_children()->count() == 0);
    EXPECT_TRUE(Dependency::remove(first));
    EXPECT_EQ(0, Dependency::get_dependencies()->count());
    EXPECT_EQ(nullptr, Dependency::find(shared));
}

// A pass over a chain of links finds each middle group through the element
// before it, whatever the case of its name; the policy member a new link
// keeps is stored as the policy's own name, under "FaultPolicy".
TEST_F(DependencyTest, ChainOfLinksThroughRecentEnds)
{
    for (const char* name : {"a", "b", "c"})
        group(east, name, svc);
    group(west, "d", svc);
    // Four links in a row, where each child is the next parent in another spelling. The third
    // element fails, and the fourth must still find its parent.
    const std::vector<std::string> elements = {
        "{\"ParentSG\" : \"east:a\", \"ChildSG\" : \"east:b\", \"FaultPolicy\" : \"firm\"}",
        "{\"ParentSG\" : \"EAST:B\", \"ChildSG\" : \"east:c\", \"FaultPolicy\" : \"FIRM\"}",
        "{\"ParentSG\" : \"east:c\", \"ChildSG\" : \"east:nope\"}",
        "{\"ParentSG\" : \"East:C\", \"ChildSG\" : \"west:d\", \"faultpolicy\" : \"firm\"}",
        "{\"ParentSG\" : \"west:d\", \"ChildSG\" : \"east:a\"}",
    };
    std::vector<Parsed> parsed;
    for (const std::string& e : elements)
        parsed.push_back(parse_object(e));
    // One object serves the whole pass and is handed to each call, so that an element can use the
    // groups found by those before it.
    LinkEnds ends;
    std::vector<Dependency*> made;
    for (Parsed& p : parsed) {
        bool exists = false;
        made.push_back(Dependency::create_from_json_data(p.object(), exists, true, &ends));
        EXPECT_FALSE(exists);
    }
    // The results keep the position of their elements, refused ones included as null, so made[3]
    // belongs to elements[3].
    EXPECT_EQ(nullptr, made[2]) << "no such child";
    EXPECT_EQ(nullptr, made[4]) << "would close a cycle";
    ASSERT_EQ(3, Dependency::get_dependencies()->count());
    const struct {
        int element;
        const char* parent;
        const char* child;
        // ParentSG keeps the spelling of the element, "EAST:B", while Name is built from the
        // groups' own names, "east:b>east:c". The policy shows as "firm" even where it came in as
        // "FIRM" or under "faultpolicy".
        const char* dump;
    } cases[] = {
        {0, "east:a", "east:b",
         "{\"ParentSG\" : \"east:a\",\n\"ChildSG\" : \"east:b\",\n\"Name\" : \"east:a>east:b\",\n"
         "\"FaultPolicy\" : \"firm\",\n\"RuntimeAttributes\" : {}}"},
        {1, "east:b", "east:c",
         "{\"ParentSG\" : \"EAST:B\",\n\"ChildSG\" : \"east:c\",\n\"Name\" : \"east:b>east:c\",\n"
         "\"FaultPolicy\" : \"firm\",\n\"RuntimeAttributes\" : {}}"},
        {3, "east:c", "west:d",
         "{\"ParentSG\" : \"East:C\",\n\"ChildSG\" : \"west:d\",\n\"Name\" : \"east:c>west:d\",\n"
         "\"FaultPolicy\" : \"firm\",\n\"RuntimeAttributes\" : {}}"},
    };
    for (const auto& c : cases) {
        Dependency* d = made[c.element];
        ASSERT_NE(nullptr, d) << c.element;
        EXPECT_EQ(ServiceGroup::find(c.parent), d->parent()) << c.element;
        EXPECT_EQ(ServiceGroup::find(c.child), d->child()) << c.element;
        EXPECT_EQ(d, Dependency::find(c.parent, c.child)) << c.element;
        EXPECT_EQ(FaultPolicy::find("firm"), d->get_fault_policy()) << c.element;
        EXPECT_EQ(c.dump, take_text(d->get_dump_JSON())) << c.element;
    }
    // The middle group has exactly one link on either side, so its two spellings led to one and
    // the same group.
    EXPECT_EQ(1, ServiceGroup::find("east:b")->get_parents()->count());
    EXPECT_EQ(1, ServiceGroup::find("east:b")->get_children()->count());
}
