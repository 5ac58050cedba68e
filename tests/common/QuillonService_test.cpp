/*
 * Checks how a quillon service is built and refreshed from JSON snapshot elements, and how its
 * state, group membership, controllers, tasks and displayed attributes follow from that. Most
 * tests feed an element through apply(), then read the service back through its getters, through a
 * copy of its attributes and through the recorded log ids. The log record is shared by all the
 * steps of a test, so it has to be cleared just before the step whose entries are compared.
 * Services, groups and clusters are found by name in registries, so the clusters and groups made
 * in SetUp() must exist before an element names them.
 */
#include <string>
#include <vector>

#include "BizFixture.h"

using namespace biztest;

namespace {

// Supplies three clusters and four groups that belong to no service yet, so a test decides for
// itself which service takes them.
class QuillonServiceTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        for (const char* n : {"g1", "g2", "g3"})
            group(east, n, nullptr);
        group(west, "w1", nullptr);
        // Has to come last: entries logged while the clusters and groups are made would otherwise
        // show up in the first log comparison of a test.
        clear_records();
    }

    // Runs one snapshot element through the service's factory and returns the service, or null
    // when the element is refused. Pass existed to learn whether the service was there before. The
    // parsed tree belongs to this call, so a test uses the returned service after the tree has
    // gone out of scope.
    QuillonService* apply(const std::string& element, bool* existed = nullptr)
    {
        Parsed p = parse_object(element);
        // An ASSERT cannot be used here, because it returns without a value and this function
        // returns a pointer. A test with malformed JSON therefore fails but still runs on.
        EXPECT_NE(nullptr, p.object()) << element;
        bool exists = false;
        QuillonService* s = QuillonService::create_from_json_data(p.object(), exists);
        if (existed != nullptr)
            *existed = exists;
        return s;
    }

    // Collects entry names in list order. A null list and an empty one both give an empty vector,
    // so tests that care about the difference compare the getter with nullptr as well.
    static std::vector<std::string> names_of(NVList* l)
    {
        std::vector<std::string> out;
        for (NVElem* e = l != nullptr ? l->head() : nullptr; e != nullptr; e = e->next())
            out.push_back(e->name());
        return out;
    }

    static std::vector<std::string> members(QuillonService* s) { return names_of(s->get_service_group_list()); }

    static std::vector<std::string> controller_list(QuillonService* s) { return names_of(s->get_controller_list()); }

    // The member names of a list attribute, read from a copy of the service's
    // attributes (what its dumps and peer messages carry).
    static std::vector<std::string> attribute_names(QuillonService* s, const char* attribute)
    {
        NVList* copy = s->copy_attribute_list();
        NVElem* e = copy != nullptr ? copy->inquire(attribute, false) : nullptr;
        // An attribute that is absent or is not a name-value list reads as empty. The names are
        // copied into strings here, which is what allows the copied list to be deleted next.
        std::vector<std::string> out = names_of(e != nullptr && e->vtype() == VTYPE_NVLIST ? e->getnvlist() : nullptr);
        delete copy;
        return out;
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
};

TEST_F(QuillonServiceTest, AvailabilityFollowsTheGroupStates)
{
    // The expected values show how the group states combine. A 2 in any group adds 32 to the
    // result: {4, 6} gives 36 and {16, 2} gives 96, which is 64 + 32. A mix of 4 and 1 gives 2. A
    // 16 by itself in one group turns the result to 64, but next to a 1 in the same group, as in
    // {17}, it changes nothing. With no groups at all the result is 4.
    struct {
        std::vector<s32> states;
        s32 expected;
    } cases[] = {
        {{}, 4},          {{4, 4, 1}, 2}, {{4, 2}, 34},  {{4, 6}, 36}, {{4, 16}, 64}, {{16, 2}, 96},
        {{17}, 1},        {{1, 1}, 1},    {{2}, 33},     {{8}, 2},     {{4, 4}, 4},   {{12}, 4},
        {{1, 17, 4}, 2},
    };
    int n = 0;
    for (const auto& k : cases) {
        // Service and group names carry the case number, so case 1 uses A1 with a1_0, a1_1 and
        // a1_2. Without it a later case would meet the groups of an earlier one.
        QuillonService* s = service(("A" + std::to_string(n)).c_str());
        int i = 0;
        for (s32 st : k.states)
            group(east, ("a" + std::to_string(n) + "_" + std::to_string(i++)).c_str(), s, st);
        // The state is worked out only at this call; before it a new service still answers 64.
        s->report_state();
        EXPECT_EQ(k.expected, s->get_state()) << "case " << n;
        n++;
    }
}

TEST_F(QuillonServiceTest, StateChangesAreLoggedOnce)
{
    QuillonService* s = service("S");
    EXPECT_EQ(64, s->get_state()) << "unknown until reported";
    ServiceGroup* g = group(east, "x", s, SERVICE_GROUP_STATE_ONLINE);
    // Drops what making the service and group logged, so that entry 0 below is the one written by
    // report_state().
    clear_records();
    s->report_state();
    EXPECT_EQ(4, s->get_state());
    EXPECT_EQ(std::vector<std::string>{"The quillon service 'S' state is online."},
              std::vector<std::string>{zebdouble::rec().log.at(0).text});
    clear_records();
    // The second report finds the same state as the first, and only a change is logged.
    s->report_state();
    EXPECT_TRUE(zebdouble::log_ids().empty()) << "unchanged state";
    // The group stays online with a fault beside it, which changes the service state and so has to
    // produce a new log line.
    g->set_state(SERVICE_GROUP_STATE_ONLINE | SERVICE_GROUP_STATE_FAULTED);
    s->report_state();
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("The quillon service 'S' state is online + attn."));
    clear_records();
    g->set_state(SERVICE_GROUP_STATE_OFFLINE);
    // This flag is static and so shared by all objects. It must be set back right after the
    // report, or later tests would run as if everything were being torn down.
    BusinessObject::destroy_objects = true;
    s->report_state();
    BusinessObject::destroy_objects = false;
    EXPECT_EQ(1, s->get_state());
    EXPECT_TRUE(zebdouble::log_ids().empty()) << "nothing logged while tearing down";
}

TEST_F(QuillonServiceTest, AGroupStateChangeReachesEveryServiceOfTheGroup)
{
    QuillonService* a = service("A");
    QuillonService* b = service("B");
    ServiceGroup* g = ServiceGroup::find("east:g1");
    a->add_service_group(g);
    b->add_service_group(g);
    // Unlike set_state() in the test above, change_state() brings the owning services up to date
    // itself, so no report_state() call follows.
    g->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    EXPECT_EQ(4, a->get_state());
    EXPECT_EQ(4, b->get_state());
}

TEST_F(QuillonServiceTest, SnapshotElementCreatesAndRefreshes)
{
    // Starts as true so that the false checked below can only have been written by the call.
    bool existed = true;
    QuillonService* s = apply(R"({"Name": "S", "ServiceGroupList": ["east:g1", "west:w1"], "ControllerCluster": "east",
                                  "ID": "id-1", "Description": "d", "AvailabilityStatus": 4, "Other": 1})",
                              &existed);
    ASSERT_NE(nullptr, s);
    EXPECT_FALSE(existed);
    // The order is part of the check. 40616 comes twice because it is logged once for each group
    // added.
    EXPECT_EQ((std::vector<s32>{40615, 40618, 40616, 40616}), zebdouble::log_ids()) << zebdouble::all_log_text();
    EXPECT_EQ((std::vector<std::string>{"east:g1", "west:w1"}), members(s));
    EXPECT_STREQ("east", s->get_controller_cluster());
    EXPECT_STREQ("id-1", s->get_id());
    EXPECT_STREQ("d", s->get_description());
    EXPECT_EQ(64, s->get_state()) << "the element's state is not applied";
    EXPECT_TRUE(ServiceGroup::find("east:g1")->is_part_of(s));
    EXPECT_EQ(s, QuillonService::find("s")) << "look-ups ignore case";

    // A task that add_task() accepts is the service's from then on, so the test does not delete
    // it.
    Task* t = new Task("QuillonService", "S", "Start", nullptr, "t1");
    ASSERT_TRUE(s->add_task(t));
    clear_records();
    // Names the same values as the first element, so nothing may be logged and the same object
    // must come back.
    QuillonService* again = apply(R"({"Name": "S", "ServiceGroupList": ["east:g1", "west:w1"], "ControllerCluster": "east",
                                      "ID": "id-1", "Description": "d"})",
                                  &existed);
    EXPECT_EQ(s, again);
    EXPECT_TRUE(existed);
    EXPECT_TRUE(zebdouble::rec().log.empty()) << zebdouble::all_log_text();
    EXPECT_EQ(t, s->get_task("t1")) << "tasks survive a refresh";
}

TEST_F(QuillonServiceTest, MembershipChangeAddsFirstThenDeletes)
{
    QuillonService* s = apply(R"({"Name": "S", "ServiceGroupList": ["east:g1", "east:g2"]})");
    ASSERT_NE(nullptr, s);
    clear_records();
    // The member list may also be an object whose keys are the group names. Against the current g1
    // and g2 this keeps g1, adds g3 (40616) and then drops g2 (40617).
    apply(R"({"Name": "S", "ServiceGroupList": {"east:g1": 1, "east:g3": 1}})");
    EXPECT_EQ((std::vector<s32>{40616, 40617}), zebdouble::log_ids());
    EXPECT_EQ((std::vector<std::string>{"east:g1", "east:g3"}), members(s));
    // A group is destroyed when its last service lets go of it, so a pointer to east:g2 taken
    // earlier would now dangle.
    EXPECT_EQ(nullptr, ServiceGroup::find("east:g2")) << "the dropped group had no other service";

    clear_records();
    // A missing list and an empty one mean different things: without the key the members stay,
    // while an empty array removes them all.
    apply(R"({"Name": "S"})");
    EXPECT_EQ((std::vector<std::string>{"east:g1", "east:g3"}), members(s)) << "no list keeps the membership";
}

// The member list handed out is the one the attributes hold, and none once
// the last member went, whichever way the members leave.
TEST_F(QuillonServiceTest, GroupListIsTheAttributesList)
{
    // Takes a new copy of the attributes at each call, so it shows the list as it is at that
    // moment.
    auto attribute = [](QuillonService* s) { return attribute_names(s, "ServiceGroupList"); };
    QuillonService* s = apply(R"({"Name": "S", "ServiceGroupList": ["east:g1", "east:g2"]})");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ((std::vector<std::string>{"east:g1", "east:g2"}), attribute(s));
    EXPECT_EQ(attribute(s), members(s));

    EXPECT_TRUE(s->remove_service_group(ServiceGroup::find("east:g1")));
    EXPECT_EQ((std::vector<std::string>{"east:g2"}), attribute(s));
    EXPECT_EQ(attribute(s), members(s));
    EXPECT_TRUE(s->remove_service_group(ServiceGroup::find("east:g2")));
    EXPECT_TRUE(attribute(s).empty());
    EXPECT_EQ(nullptr, s->get_service_group_list()) << "the emptied list went with its attribute";

    // The previous list is gone, so this add has to create a new list and attribute instead of
    // appending to a pointer kept from before.
    EXPECT_TRUE(s->add_service_group(ServiceGroup::find("east:g3")));
    EXPECT_EQ((std::vector<std::string>{"east:g3"}), attribute(s));
    EXPECT_EQ(attribute(s), members(s));
    EXPECT_TRUE(s->has_service_group("east:g3"));

    // A snapshot's empty list drops the members through the list's own entries.
    apply(R"({"Name": "S", "ServiceGroupList": []})");
    EXPECT_TRUE(attribute(s).empty());
    EXPECT_EQ(nullptr, s->get_service_group_list());
    EXPECT_FALSE(s->has_service_group("east:g3"));
    // Repeats the start from nothing, this time through a snapshot after a snapshot had emptied
    // the list.
    apply(R"({"Name": "S", "ServiceGroupList": ["west:w1"]})");
    EXPECT_EQ((std::vector<std::string>{"west:w1"}), attribute(s));
    EXPECT_EQ(attribute(s), members(s));
}

TEST_F(QuillonServiceTest, RefusedElements)
{
    // These four are turned down before a service is made: no name, a name that is not a string,
    // an unknown controller cluster, and list entries that are not strings. That is why the log
    // stays empty.
    EXPECT_EQ(nullptr, apply(R"({"ServiceGroupList": []})"));
    EXPECT_EQ(nullptr, apply(R"({"Name": 5})"));
    EXPECT_EQ(nullptr, apply(R"({"Name": "S", "ControllerCluster": "nowhere"})"));
    EXPECT_EQ(nullptr, apply(R"({"Name": "S", "ServiceGroupList": [1, 2]})"));
    EXPECT_EQ(nullptr, QuillonService::find("S"));
    EXPECT_TRUE(zebdouble::log_ids().empty());

    // A new service naming an unknown group is made and removed again.
    EXPECT_EQ(nullptr, apply(R"({"Name": "S", "ServiceGroupList": ["east:g1", "east:nope"]})"));
    // Here the failure comes later. The service is created and east:g1 is added (40616) before
    // east:nope is found missing, and the service is then removed (40614).
    EXPECT_EQ((std::vector<s32>{40615, 40618, 40616, 40614}), zebdouble::log_ids()) << zebdouble::all_log_text();
    EXPECT_EQ(nullptr, QuillonService::find("S"));
    // Asks by name because the service object no longer exists.
    EXPECT_FALSE(ServiceGroup::find("east:g1")->is_part_of("S"));

    // An existing one keeps its membership and controller.
    QuillonService* s = apply(R"({"Name": "S", "ServiceGroupList": ["east:g1"], "ControllerCluster": "east"})");
    ASSERT_NE(nullptr, s);
    clear_records();
    bool existed = false;
    EXPECT_EQ(s, apply(R"({"Name": "S", "ServiceGroupList": ["east:g2", "east:nope"], "ControllerCluster": "west",
                           "ID": "other", "Description": "other"})",
                       &existed))
        << "an existing service is returned";
    EXPECT_TRUE(existed);
    EXPECT_EQ(nullptr, s->get_stored_attribute("Description")) << "nothing further of the element is applied";
    EXPECT_EQ(nullptr, s->get_id());
    // The single 40616 belongs to east:g2, added before east:nope failed. The member check that
    // follows shows it was taken out again, and no 40617 is logged for that.
    EXPECT_EQ((std::vector<s32>{40616}), zebdouble::log_ids()) << zebdouble::all_log_text();
    EXPECT_EQ((std::vector<std::string>{"east:g1"}), members(s));
    EXPECT_STREQ("east", s->get_controller_cluster());
    // Matters for the sweep: a service still marked stale would be removed by
    // remove_deleted_business_services(), even though the snapshot did name it.
    EXPECT_FALSE(s->is_stale()) << "counts as refreshed";
}

TEST_F(QuillonServiceTest, ControllerListsAndResiliency)
{
    QuillonService* s = apply(R"({"Name": "S", "ControllerCluster": "north", "ControllerClusterList":
                                  [{"Name": "east", "value": 1}, {"Name": "north", "value": 3}, {"Name": "west", "value": 2}]})");
    ASSERT_NE(nullptr, s);
    // Only the two entries with the lowest values are kept, in value order. Of east 1, north 3 and
    // west 2, north falls away, and so the element's own controller is outside the list.
    EXPECT_EQ((std::vector<std::string>{"east", "west"}), controller_list(s));
    EXPECT_STREQ("east", s->get_controller_cluster()) << "a controller outside the list becomes the preferred one";
    EXPECT_TRUE(s->has_controller_changed());
    EXPECT_EQ(east, s->get_preferred_controller());
    EXPECT_EQ(west, s->get_backup_controller());
    // The standby is whichever of the two listed clusters is not the controller: west while east
    // controls, and east once west does.
    EXPECT_EQ(west, s->get_standby_controller());

    s->set_controller_cluster("west");
    apply(R"({"Name": "S", "ControllerClusterList": [{"Name": "east", "value": 1}, {"Name": "west", "value": 2}]})");
    EXPECT_STREQ("west", s->get_controller_cluster()) << "a listed controller stays";
    EXPECT_FALSE(s->has_controller_changed());
    EXPECT_EQ(east, s->get_standby_controller());

    // One usable entry: the element's controller applies and the list goes.
    apply(R"({"Name": "S", "ControllerCluster": "north", "ControllerClusterList":
              [{"Name": "east", "value": 1}, {"Name": "gone", "value": 2}]})");
    // The fixture has no cluster called gone, so only east is usable, and one entry is too few for
    // a list.
    EXPECT_TRUE(controller_list(s).empty());
    EXPECT_STREQ("north", s->get_controller_cluster());

    // Without a controller in the element, the earlier list and controller stay.
    apply(R"({"Name": "T", "ControllerClusterList": [{"Name": "east", "value": 1}, {"Name": "west", "value": 2}]})");
    // Neither element for T names a controller, so the east checked below comes from the list's
    // preferred entry.
    QuillonService* t = QuillonService::find("T");
    apply(R"({"Name": "T", "ControllerClusterList": [{"Name": "east", "value": 1}, {"Name": "gone", "value": 2}]})");
    EXPECT_EQ((std::vector<std::string>{"east", "west"}), controller_list(t));
    EXPECT_STREQ("east", t->get_controller_cluster());

    // Resiliency off stays off when a later element leaves the key out.
    apply(R"({"Name": "U", "DisableControllerResiliency": 1, "ControllerCluster": "west",
              "ControllerClusterList": [{"Name": "east", "value": 1}, {"Name": "north", "value": 2}]})");
    QuillonService* u = QuillonService::find("U");
    EXPECT_FALSE(u->is_controller_resiliency_enabled());
    // With resiliency off the list is not kept, so west stands as controller although the list
    // names only east and north.
    EXPECT_TRUE(controller_list(u).empty());
    EXPECT_STREQ("west", u->get_controller_cluster());
    apply(R"({"Name": "U"})");
    EXPECT_FALSE(u->is_controller_resiliency_enabled());
}

// What get_controller_list() hands out is the list the service's attributes
// (its dumps and peer messages) hold, through every change of that list.
TEST_F(QuillonServiceTest, ControllerListIsTheAttributesList)
{
    auto attribute = [](QuillonService* s) { return attribute_names(s, "ControllerClusterList"); };
    QuillonService* s = apply(R"({"Name": "S", "ControllerCluster": "east", "ControllerClusterList":
                                  [{"Name": "east", "value": 1}, {"Name": "west", "value": 2}]})");
    ASSERT_NE(nullptr, s);
    EXPECT_EQ((std::vector<std::string>{"east", "west"}), attribute(s));
    EXPECT_EQ(attribute(s), controller_list(s));

    // Removing one of two names leaves the list in place with a single entry; only removing the
    // last name takes the attribute away.
    s->remove_ctrl_ctrllist("west");
    EXPECT_EQ((std::vector<std::string>{"east"}), attribute(s));
    EXPECT_EQ(attribute(s), controller_list(s));
    EXPECT_EQ(nullptr, s->get_standby_controller()) << "one name left is no list";
    s->remove_ctrl_ctrllist("east");
    EXPECT_TRUE(attribute(s).empty());
    EXPECT_EQ(nullptr, s->get_controller_list()) << "the emptied list went with its attribute";

    apply(R"({"Name": "S", "ControllerCluster": "east", "ControllerClusterList":
              [{"Name": "north", "value": 1}, {"Name": "west", "value": 2}]})");
    EXPECT_EQ((std::vector<std::string>{"north", "west"}), attribute(s));
    EXPECT_EQ(attribute(s), controller_list(s));
    // The element asks for east, but the new list holds north and west, and the preferred one is
    // its first entry.
    EXPECT_EQ(north, s->get_preferred_controller());

    s->set_controller_list(nullptr);
    EXPECT_TRUE(attribute(s).empty());
    EXPECT_EQ(nullptr, s->get_controller_list());
    EXPECT_EQ(nullptr, s->get_backup_controller());
}

TEST_F(QuillonServiceTest, SweepRemovesWhatASnapshotNoLongerNames)
{
    apply(R"({"Name": "A", "ServiceGroupList": ["east:g1"]})");
    apply(R"({"Name": "B", "ServiceGroupList": ["east:g2"]})");
    // Both services were named since they were made, so this sweep keeps them and starts a new
    // round. From here a service must be named again to outlast the next sweep.
    QuillonService::remove_deleted_business_services();
    EXPECT_NE(nullptr, QuillonService::find("A"));
    apply(R"({"Name": "A", "ServiceGroupList": ["east:g1"]})");
    clear_records();
    QuillonService::remove_deleted_business_services();
    EXPECT_NE(nullptr, QuillonService::find("A"));
    EXPECT_EQ(nullptr, QuillonService::find("B"));
    // B was the only service of this group, so the group goes with it.
    EXPECT_EQ(nullptr, ServiceGroup::find("east:g2"));
    EXPECT_EQ(1u, zebdouble::log_count(40614));
    EXPECT_EQ(1, QuillonService::get_quillon_services()->count());
}

TEST_F(QuillonServiceTest, TasksKeepTheFiveMostRecent)
{
    QuillonService* s = service("S");
    ASSERT_TRUE(s->add_task(new Task("QuillonService", "S", "Start", nullptr, "t0")));
    Task* extra = new Task("QuillonService", "S", "Start", nullptr, "tx");
    EXPECT_FALSE(s->add_task(extra)) << "one task at a time";
    // A refused task stays with the caller, which has to delete it.
    delete extra;
    EXPECT_FALSE(s->add_task(nullptr));
    // Each round ends the running task and adds the next, from t1 to t5. Together with t0 that
    // makes six tasks, one more than is kept.
    for (int i = 1; i < 6; ++i) {
        // Set to a nonzero value so that the 0 checked after task_end() proves the reset.
        s->set_operation_in_progress(2);
        s->task_end(s->get_in_progress_task());
        EXPECT_EQ(0, s->get_operation_in_progress());
        EXPECT_EQ(nullptr, s->get_in_progress_task());
        ASSERT_TRUE(s->add_task(new Task("QuillonService", "S", "Start", nullptr, ("t" + std::to_string(i)).c_str())));
    }
    EXPECT_EQ(nullptr, s->get_task("t0")) << "the oldest went";
    // The list stores untyped objects, so the entry is cast back to Task. Tasks are in the order
    // they were added, which makes the first one the oldest left.
    EXPECT_STREQ("t1", static_cast<Task*>(s->get_first_task()->getobject())->get_task_id());
    EXPECT_STREQ("t5", s->get_in_progress_task()->get_task_id());
}

TEST_F(QuillonServiceTest, SmallRules)
{
    struct {
        s32 op, state;
        // Operation 1 is complete at 33 and operation 2 at 36, which are 1 and 4 with 32 added, so
        // the extra 32 does not hold up completion. With operation 0 even state 64 counts as
        // complete.
        bool done;
    } cases[] = {{0, 64, true}, {1, 33, true}, {2, 36, true}, {2, 2, false}, {3, 4, false}, {1, 4, false}};
    for (const auto& k : cases)
        EXPECT_EQ(k.done, QuillonService::state_change_complete(k.op, k.state)) << k.op << "/" << k.state;

    // 7 is a marker that shows whether the call wrote to the variable. A null object list
    // overwrites it with -1, while a GSTATE of the wrong type leaves it alone.
    s32 gstate = 7;
    EXPECT_EQ(nullptr, QuillonService::check_zeb_online(nullptr, &gstate));
    EXPECT_EQ(-1, gstate);
    Parsed p = parse_object(R"({"Objects": [{"ObjectName": "x", "Attributes": [{"AttributeName": "ZebName", "Value": "S"},
                                  {"AttributeName": "GSTATE", "Value": "text"}]}]})");
    gstate = 7;
    EXPECT_STREQ("S", QuillonService::check_zeb_online(p.object()->head()->getvlist(), &gstate));
    EXPECT_EQ(7, gstate) << "no s32 GSTATE keeps the caller's value";

    QuillonService* s = service("S");
    EXPECT_EQ(0, s->probed_globalsg());
    // Lowering a count that is already 0 must leave it at 0 and not take it below.
    s->unprobed_globalsg();
    EXPECT_EQ(0, s->probed_globalsg());
}

TEST_F(QuillonServiceTest, DisplayAttributesHideTheControllerKeys)
{
    // Gives east:g1 an ID before the service is made, so that its entry in the ID list below has a
    // known value.
    Parsed elem = parse_object(R"({"GroupName": "g1", "ClusterName": "east", "ID": "7"})");
    bool exists = false;
    ASSERT_NE(nullptr, ServiceGroup::create_from_json_data(elem.object(), exists));
    QuillonService* s = apply(R"({"Name": "S", "ServiceGroupList": ["east:g1", "west:w1"], "ControllerCluster": "east",
                                  "DisableControllerResiliency": 0})");
    ASSERT_NE(nullptr, s);
    NVList* shown = s->get_display_attribs(false);
    EXPECT_EQ(nullptr, shown->inquire("ControllerCluster", false));
    EXPECT_EQ(nullptr, shown->inquire("ServiceGroupIDList", false));
    EXPECT_NE(nullptr, shown->inquire("ServiceGroupList", false));
    // The caller owns the list that get_display_attribs() returns, whichever argument is passed.
    delete shown;
    NVList* all = s->get_display_attribs(true);
    EXPECT_NE(nullptr, all->inquire("ControllerCluster", false));
    EXPECT_NE(nullptr, all->inquire("DisableControllerResiliency", false));
    NVElem* ids = all->inquire("ServiceGroupIDList", false);
    // Stops the test here if the list is missing, as the next lines dereference it.
    ASSERT_NE(nullptr, ids);
    ASSERT_EQ(2, ids->getvlist()->count());
    // An entry is the cluster's ID, a colon and the group's ID: u-east from SetUp() and 7 from the
    // element above.
    EXPECT_STREQ("u-east:7", ids->getvlist()->head()->getstr());
    delete all;
}

TEST_F(QuillonServiceTest, DumpCarriesTheRunTimeValues)
{
    QuillonService* s = service("S");
    // Set first so that the dump has a known build state to show; the key, the spaces around the
    // colon and the value 1 are matched as one piece of text.
    s->set_build_state(ZEB_RUNNING);
    std::string dump = take_text(s->get_dump_JSON());
    for (const char* key : {"\"UnprobedGlobalSg\"", "\"SetGlobalFlag\"", "\"InProgressTaskID\"", "\"ControllerChanged\"",
                            "\"BuildState\" : 1"})
        EXPECT_NE(std::string::npos, dump.find(key)) << key << " in " << dump;
}

}  // namespace
