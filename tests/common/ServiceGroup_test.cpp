/*
 * Checks ServiceGroup from the outside: how a group is created and found again, how a snapshot
 * element fills it, which texts it gives out, and how services, links and subtasks attach to it.
 * The tests share two clusters, and groups in east count as local while groups in west count as
 * remote. Elements go in through ServiceGroup::create_from_json_data, which takes members out of
 * the element as it reads them, so several tests inspect the element afterwards. Members skipped
 * for a wrong type show up as log entries with id 40991, which the tests count.
 */
#include <string>

#include "BizFixture.h"
#include "JSONGenerator.h"
#include "TAQStrBuffer.h"

using namespace biztest;

namespace {

// Gives each test the local cluster east and the remote cluster west. The difference matters when
// a snapshot is read: a new west group takes its State from the element, a new east group does
// not.
class ServiceGroupTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u1", "east");
        west = cluster("u2", "west");
    }

    // Parses the text and hands the object to ServiceGroup::create_from_json_data. If the text
    // holds no object the result is null and exists keeps its old value. The parsed element is
    // gone when this returns, so tests that inspect the element afterwards parse it themselves.
    ServiceGroup* read(const std::string& text, bool& exists)
    {
        Parsed p = parse_object(text);
        return p.object() != nullptr ? ServiceGroup::create_from_json_data(p.object(), exists) : nullptr;
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
};

// The JSON texts below spell this password out by hand, so a change here has to be made in them
// too, or the searches for it would prove nothing.
const char* const kSecret = "s3cr3t-pw";

}  // namespace

TEST_F(ServiceGroupTest, NewGroupDefaults)
{
    // Starts as true so that the false expected below can only come from create itself.
    bool exists = true;
    ServiceGroup* g = ServiceGroup::create("g1", east, exists);
    ASSERT_NE(nullptr, g);
    EXPECT_FALSE(exists);
    EXPECT_STREQ("east:g1", g->name());
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, g->get_state());
    EXPECT_EQ(SERVICE_GROUP_ISTATE_NONE, g->get_istate());
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_UNSET, g->get_intended_operations_state());
    EXPECT_EQ(0, g->get_action_flag());
    EXPECT_EQ(0, g->get_fp_flag());
    EXPECT_EQ(0, g->get_fault());
    EXPECT_EQ(0, g->get_req_state_update_flag());
    // A group without links has no parents or children to count, so all four counters are zero;
    // they are checked as one sum.
    EXPECT_EQ(0, g->get_non_offline_parents() + g->get_non_online_children() + g->get_unprobed_parents() +
                     g->get_unprobed_children());
    EXPECT_STREQ("UNKNOWN", g->get_remote_cluster_name());
    EXPECT_FALSE(g->is_stale());
    // Creating the same name in the same cluster again gives back the first object and reports it
    // through exists, so callers cannot end up with two groups of one name.
    EXPECT_EQ(g, ServiceGroup::create("g1", east, exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(g, ServiceGroup::find("g1", "east"));
    // The one-argument look-up takes the full name, cluster and group joined by a colon, and
    // ignores case. A null cluster or a null name finds nothing, even though g1 exists.
    EXPECT_EQ(g, ServiceGroup::find("EAST:G1"));
    EXPECT_EQ(nullptr, ServiceGroup::find("g1", nullptr));
    EXPECT_EQ(nullptr, ServiceGroup::find(nullptr));
    // A group needs both a name and a cluster; with either one lacking, create returns null.
    EXPECT_EQ(nullptr, ServiceGroup::create("", east, exists));
    EXPECT_EQ(nullptr, ServiceGroup::create("g", nullptr, exists));
    // Pins the members, their order and the spacing of the text. The numbers are the defaults
    // checked above: State 16 is unknown and IState 64 is none.
    EXPECT_STREQ("{\"GroupName\" : \"g1\",\n\"ClusterName\" : \"east\",\n\"State\" : 16,\n\"GlobalFlag\" : "
                 "0,\n\"Sgscope\" : 0,\n\"Lstate\" : 0,\n\"RemoteClusterName\" : \"UNKNOWN\",\n\"RemoteClusterState\" "
                 ": 0,\n\"RemoteClusterSgState\" : 0,\n\"GlobalGroupAuthority\" : 0,\n\"ActionFlag\" : 0,\n\"IState\" "
                 ": 64}",
                 take_text(g->to_JSON()).c_str());
}

TEST_F(ServiceGroupTest, StateTexts)
{
    // The state is a set of bits: 1 offline, 2 faulted, 4 online, 8 partial, 16 unknown. So 3 is 1
    // + 2 and reads "offline | faulted". When two state bits meet, the lower one names the state:
    // 24 is 8 + 16 and reads "partial", 5 is 1 + 4 and reads "offline". The fault bit alone, or no
    // bit, reads "unknown".
    struct {
        s32 v;
        const char* text;
    } states[] = {{16, "unknown"},          {1, "offline"}, {3, "offline | faulted"}, {4, "online"},
                  {6, "online | faulted"},  {8, "partial"}, {10, "partial | faulted"}, {24, "partial"},
                  {0, "unknown"},           {2, "unknown"}, {5, "offline"}};
    for (const auto& s : states)
        EXPECT_STREQ(s.text, ServiceGroup::get_state_str(s.v)) << s.v;
    // Unlike the states, a value of 0 gives an empty text here; "none" belongs to the bit 64.
    struct {
        s32 v;
        const char* text;
    } istates[] = {{1, "offline"}, {2, "offline reverse"}, {4, "online"}, {8, "online reverse"},
                   {16, "offline restart"}, {32, "online restart"}, {64, "none"}, {0, ""}};
    for (const auto& s : istates)
        EXPECT_STREQ(s.text, ServiceGroup::get_istate_str(s.v)) << s.v;
}

TEST_F(ServiceGroupTest, AttachingTwiceCountsOnce)
{
    QuillonService* s = service("S");
    bool exists = false;
    ServiceGroup* g = ServiceGroup::create("g1", east, exists);
    EXPECT_TRUE(g->attach_to(s));
    // The second attach succeeds but adds no reference. Counting it twice would leave one
    // reference behind after a single detach, and the group could then not be removed.
    EXPECT_TRUE(g->attach_to(s));
    EXPECT_EQ(1, g->get_zeb_ref_count());
    EXPECT_TRUE(g->is_part_of("s"));
    EXPECT_FALSE(ServiceGroup::remove(g)) << "a referenced group stays";
    ASSERT_NE(nullptr, g);
    // Detaching works once; the second call finds nothing to take off and returns false.
    EXPECT_TRUE(g->detach_from(s));
    EXPECT_FALSE(g->detach_from(s));
    EXPECT_FALSE(g->attach_to(nullptr));
    // remove takes the pointer by reference: a successful removal sets it to null, whereas the
    // refused one above left it usable.
    EXPECT_TRUE(ServiceGroup::remove(g));
    EXPECT_EQ(nullptr, g);
    EXPECT_EQ(nullptr, ServiceGroup::find("east:g1"));
}

TEST_F(ServiceGroupTest, SnapshotElementsOfLocalAndRemoteGroups)
{
    bool exists = true;
    // VMStart and VMStop differ in case on purpose, to show that the value is compared exactly
    // although member names are matched without regard to case.
    ServiceGroup* local = read("{\"GroupName\" : \"g1\", \"ClusterName\" : \"east\", \"State\" : 4, \"VMStart\" : "
                               "\"TRUE\", \"VMStop\" : \"true\", \"ID\" : \"id-1\"}",
                               exists);
    ASSERT_NE(nullptr, local);
    EXPECT_FALSE(exists);
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, local->get_state()) << "a local group waits for its first update";
    EXPECT_FALSE(local->is_vm_start()) << "only the exact text true counts";
    EXPECT_TRUE(local->is_vm_stop());
    EXPECT_STREQ("id-1", local->get_id());

    // The same State of 4 that the local group ignored is taken over for a new remote group,
    // together with the other remote values.
    ServiceGroup* remote = read("{\"GroupName\" : \"w1\", \"ClusterName\" : \"west\", \"State\" : 4, \"NewFault\" : "
                                "1, \"GlobalFlag\" : 1, \"Lstate\" : 4, \"RemoteClusterName\" : \"far\"}",
                                exists);
    ASSERT_NE(nullptr, remote);
    EXPECT_EQ(SERVICE_GROUP_STATE_ONLINE, remote->get_state());
    EXPECT_EQ(1, remote->get_global_flag());
    EXPECT_EQ(4, remote->get_local_clus_sg_state());
    EXPECT_STREQ("far", remote->get_remote_cluster_name());

    // Moves the group away from the snapshot's State of 4, so that a second reading which did
    // overwrite the state would be noticed.
    remote->set_state(SERVICE_GROUP_STATE_OFFLINE);
    EXPECT_EQ(remote, read("{\"GroupName\" : \"w1\", \"ClusterName\" : \"west\", \"State\" : 4}", exists));
    EXPECT_TRUE(exists);
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, remote->get_state()) << "snapshots do not touch a known group's state";

    // No group comes from an element whose cluster is unknown, whose cluster name is absent, or
    // whose group name is not a text.
    EXPECT_EQ(nullptr, read("{\"GroupName\" : \"x\", \"ClusterName\" : \"nowhere\"}", exists));
    EXPECT_EQ(nullptr, read("{\"GroupName\" : \"x\"}", exists));
    EXPECT_EQ(nullptr, read("{\"GroupName\" : 3, \"ClusterName\" : \"east\"}", exists));
}

TEST_F(ServiceGroupTest, ChildActionSettingsAreReplacedWhole)
{
    bool exists = false;
    ServiceGroup* g = read("{\"GroupName\" : \"g1\", \"ClusterName\" : \"east\", \"ChildAction\" : "
                           "[\"ChildRecoveryAction\"], \"ChildActionUser\" : \"u\", \"ChildActionUserDomain\" : "
                           "\"d\", \"ChildActionPassword\" : \"s3cr3t-pw\", \"ChildRecoveryScript\" : \"/r.sh\", "
                           "\"ChildFaultScript\" : \"/f.sh\"}",
                           exists);
    ASSERT_NE(nullptr, g);
    EXPECT_TRUE(g->is_child_action_script_configured("ChildRecoveryAction"));
    EXPECT_STREQ("u", g->get_child_action_user());
    EXPECT_STREQ("d", g->get_child_action_domain());
    EXPECT_STREQ(kSecret, g->get_child_action_pwd());
    EXPECT_STREQ("/r.sh", g->get_child_action_recovery_script());
    EXPECT_STREQ("/f.sh", g->get_child_action_fault_script());

    // The second element names none of the child action members, and all of them are dropped.
    // Settings are not merged, so a value left out of a later snapshot does not linger from an
    // earlier one.
    EXPECT_EQ(g, read("{\"GroupName\" : \"g1\", \"ClusterName\" : \"east\"}", exists));
    EXPECT_FALSE(g->is_child_action_script_configured("ChildRecoveryAction"));
    EXPECT_EQ(nullptr, g->get_child_action_user());
    EXPECT_EQ(nullptr, g->get_child_action_domain());
    EXPECT_EQ(nullptr, g->get_child_action_pwd());
    EXPECT_EQ(nullptr, g->get_child_action_recovery_script());
    EXPECT_EQ(nullptr, g->get_child_action_fault_script());
}

TEST_F(ServiceGroupTest, PasswordNeverLeavesTheGroup)
{
    // Debug output is on before the group is read, so the log searched at the end covers the
    // reading as well as the later steps.
    zebdouble::rec().debug_enabled = true;
    // Parsed here rather than through read(), because the element has to outlive the call to be
    // inspected afterwards.
    Parsed element = parse_object("{\"GroupName\" : \"g1\", \"ClusterName\" : \"east\", \"ChildActionPassword\" : "
                                  "\"s3cr3t-pw\", \"ChildActionUser\" : \"u\"}");
    bool exists = false;
    ServiceGroup* g = ServiceGroup::create_from_json_data(element.object(), exists);
    ASSERT_NE(nullptr, g);
    EXPECT_STREQ(kSecret, g->get_child_action_pwd());
    EXPECT_EQ(nullptr, element.object()->inquire("ChildActionPassword", false))
        << "the secret does not stay in the caller's snapshot";

    QuillonService* s = service("S");
    s->add_service_group(g);
    // The state change and the flag setters run before the log is collected, since each of them
    // writes lines about the group that could carry its attributes.
    g->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    g->set_action_flag(1);
    g->set_fp_flag(1);

    // The JSON text has to stay first in this list, as the last check of the test reads texts[0].
    std::vector<std::string> texts = {take_text(g->to_JSON()), take_text(g->get_dump_JSON())};
    // The copied attribute list belongs to the caller, hence the unique_ptr. It is converted
    // separately because a copy could hold members that to_JSON leaves out.
    std::unique_ptr<NVList> copy(g->copy_attribute_list());
    TAQStrBuffer buf(256);
    ASSERT_TRUE(JSONGenerator::convert(buf, copy.get(), 1));
    texts.push_back(buf.str());
    NVList tree(false, false);
    // Puts the group into a list as a nested object, so that its text is also checked when the
    // generator reaches it from an outer element.
    tree.append("g", static_cast<BusinessObject*>(g), (s8)1, nullptr, false);
    TAQStrBuffer dump(256);
    ASSERT_TRUE(JSONGenerator::convert(dump, &tree, 1));
    texts.push_back(dump.str());
    texts.push_back(zebdouble::all_log_text());
    for (const std::string& t : texts) {
        EXPECT_EQ(std::string::npos, t.find(kSecret)) << t;
        EXPECT_EQ(std::string::npos, t.find("ChildActionPassword")) << t;
    }
    // A control: the user does appear, so the password is not absent merely because the child
    // action members are left out altogether.
    EXPECT_NE(std::string::npos, texts[0].find("\"ChildActionUser\" : \"u\""));
}

TEST_F(ServiceGroupTest, WrongTypedMembersAreSkipped)
{
    bool exists = false;
    // Five members have the wrong type: State, VMStart, GlobalFlag, ChildAction and
    // ChildActionPassword. Each is logged once and leaves its default, while the group is still
    // created because both names are good.
    ServiceGroup* g = read("{\"GroupName\" : \"w1\", \"ClusterName\" : \"west\", \"State\" : \"4\", \"VMStart\" : "
                           "true, \"GlobalFlag\" : \"1\", \"ChildAction\" : \"x\", \"ChildActionPassword\" : 5}",
                           exists);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(SERVICE_GROUP_STATE_UNKNOWN, g->get_state());
    EXPECT_FALSE(g->is_vm_start());
    EXPECT_EQ(0, g->get_global_flag());
    EXPECT_EQ(nullptr, g->get_child_action_pwd());
    EXPECT_EQ(5u, zebdouble::log_count(40991)) << zebdouble::all_log_text();
}

// A member named twice (case ignored; an element put together in memory,
// the parser keeps one) is read from its first occurrence, as a look-up by
// name finds it; the later one stays in the element untouched.
TEST_F(ServiceGroupTest, RepeatedMembersAreReadFromTheFirst)
{
    NVList element(false, false);
    auto text = [&](const char* name, const char* value) {
        element.append(name, bo_strdup(value), (s8)0, nullptr, false);
    };
    text("groupname", "r1");
    text("GroupName", "r2");
    text("ClusterName", "west");
    // The number comes first and the text second. The first occurrence decides even when its type
    // is wrong, so the later "i2" is not used as a substitute.
    element.append("ID", (s32)5, nullptr, false);
    text("id", "i2");
    text("VMSTART", "true");
    text("VMStart", "false");
    bool exists = false;
    ServiceGroup* g = ServiceGroup::create_from_json_data(&element, exists);
    ASSERT_NE(nullptr, g);
    EXPECT_EQ(g, ServiceGroup::find("west:r1"));
    EXPECT_EQ(nullptr, ServiceGroup::find("west:r2"));
    EXPECT_EQ(nullptr, g->get_id()) << "the first ID is not a text and is skipped";
    EXPECT_EQ(1u, zebdouble::log_count(40991)) << zebdouble::all_log_text();
    EXPECT_TRUE(g->is_vm_start());
    // What was read is gone: the first group name, the cluster name and the first VMSTART. What
    // remains are the later repeats and the ID of 5, which was skipped and not taken out.
    TAQStrBuffer rest(256);
    ASSERT_TRUE(JSONGenerator::convert(rest, &element, 1));
    EXPECT_EQ("{\"GroupName\" : \"r2\",\n\"ID\" : 5,\n\"id\" : \"i2\",\n\"VMStart\" : \"false\"}",
              std::string(rest.str()));
}

TEST_F(ServiceGroupTest, PasswordOfAnyTypeIsTakenOutOfTheElement)
{
    // None of these is a plain text, so none may become the password. The array and the nested
    // object carry the secret inside, which makes the log search below meaningful for them.
    const char* const values[] = {"987654", "true", "[\"s3cr3t-pw\", 12]",
                                  "{\"pw\" : \"s3cr3t-pw\", \"more\" : {\"deep\" : [\"s3cr3t-pw\"]}}"};
    int n = 0;
    for (const char* value : values) {
        // Cleared for every value, so that the count of one log entry and the search for the
        // secret refer to this value alone.
        clear_records();
        // Names run from p0 to p3, so each value meets a new group and a null password cannot be
        // left over from an earlier round.
        const std::string name = "p" + std::to_string(n++);
        Parsed element = parse_object("{\"GroupName\" : \"" + name + "\", \"ClusterName\" : \"east\", "
                                      "\"ChildActionPassword\" : " + value + ", \"Extra\" : \"kept\"}");
        ASSERT_NE(nullptr, element.object()) << value;
        bool exists = false;
        ServiceGroup* g = ServiceGroup::create_from_json_data(element.object(), exists);
        ASSERT_NE(nullptr, g) << value;
        EXPECT_EQ(nullptr, g->get_child_action_pwd()) << value;
        EXPECT_EQ(1u, zebdouble::log_count(40991)) << value;
        EXPECT_EQ(nullptr, element.object()->inquire("ChildActionPassword", false))
            << value << ": the member does not stay in the caller's snapshot";
        TAQStrBuffer rest(256);
        ASSERT_TRUE(JSONGenerator::convert(rest, element.object(), 1));
        // Unlike other members of a wrong type, the password is taken out as well; just the member
        // that the group does not know stays.
        EXPECT_EQ("{\"Extra\" : \"kept\"}", std::string(rest.str())) << value;
        EXPECT_EQ(std::string::npos, zebdouble::all_log_text().find(kSecret));
    }
}

TEST_F(ServiceGroupTest, ControllerQuestions)
{
    // The second argument names the controlling cluster; with null the service has none, and its
    // group then does not count as locally controlled.
    QuillonService* mine = service("S1", "east");
    QuillonService* theirs = service("S2", "west");
    QuillonService* unset = service("S3", nullptr);
    ServiceGroup* a = group(east, "a", mine);
    ServiceGroup* b = group(east, "b", theirs);
    ServiceGroup* c = group(west, "c", unset);
    EXPECT_TRUE(a->is_local_cluster_controller());
    EXPECT_FALSE(b->is_local_cluster_controller());
    EXPECT_TRUE(b->is_cluster_controller("WEST"));
    EXPECT_FALSE(b->is_cluster_controller(""));
    EXPECT_FALSE(c->is_local_cluster_controller());
    EXPECT_TRUE(a->is_local_group());
    EXPECT_FALSE(c->is_local_group());
    EXPECT_EQ(nullptr, a->get_cluster_type()) << "a cluster made outside a snapshot has no type";
    east->set_cluster_type(nullptr);
    EXPECT_STREQ("TAQ", a->get_cluster_type());

    // Now a is in S1 and S2, but b just in S2. A link is judged by the services both ends share,
    // and the only shared one is controlled by west.
    theirs->add_service_group(a);
    Dependency* ab = link(a, b);
    ASSERT_NE(nullptr, ab);
    EXPECT_FALSE(ServiceGroup::is_local_cluster_controller(ab)) << "shared service S2 is controlled by west";
    // With b in S1 too, the groups share a service that east controls. One such service is enough,
    // although S2 is still shared.
    mine->add_service_group(b);
    EXPECT_TRUE(ServiceGroup::is_local_cluster_controller(ab));
}

TEST_F(ServiceGroupTest, OnlineTimesAndSubtaskList)
{
    bool exists = false;
    ServiceGroup* g = ServiceGroup::create("g1", east, exists);
    EXPECT_EQ(0, g->get_sg_online_time());
    g->set_sg_online_start_time();
    g->set_sg_online_response_time();
    EXPECT_EQ(0, g->get_sg_online_time()) << "not later than the start";
    // The response time is still set but has no start to be measured from, so the result is 0
    // rather than a raw clock value.
    g->reset_sg_online_start_time();
    EXPECT_EQ(0, g->get_sg_online_time());

    Task task("QuillonService", "S", "Start", nullptr, "t1");
    Subtask* st = task.add_subtask("ServiceGroup", "east:g1", "east:g1", "online", "TAQ");
    EXPECT_TRUE(g->add_subtask(st));
    EXPECT_EQ(1, g->get_subtasks()->count());
    const std::string dump = take_text(g->get_dump_JSON());
    EXPECT_NE(std::string::npos, dump.find("\"FqName\" : \"east:g1\",\n\"ZEBRefCount\" : 0,\n\"Subtasks\" : [{"))
        << dump;
    // Ending the subtask takes it off the group's own list, which the dump above had shown with
    // its subtasks.
    g->subtask_end(st);
    EXPECT_EQ(0, g->get_subtasks()->count());
}

TEST_F(ServiceGroupTest, FlagSettersWriteDebugLines)
{
    bool exists = false;
    ServiceGroup* g = ServiceGroup::create("g1", east, exists);
    g->set_action_flag(1);
    // The flag of a new group is already 0, and the line is written all the same: the setter
    // reports the call, not a change.
    g->set_fp_flag(0);
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("SETTING ActionFlag for the service group 'east:g1'."));
    EXPECT_NE(std::string::npos,
              zebdouble::all_log_text().find("CLEARING FaultPolicyFlag for the service group 'east:g1'."));
}

TEST_F(ServiceGroupTest, PlannedAloneIsRefusedByAnAssertion)
{
    bool exists = false;
    ServiceGroup* g = ServiceGroup::create("g1", east, exists);
    // The death check runs the call in a child process, so g is untouched in this one and the next
    // line can use it. Planned is accepted together with the state that is planned, here online.
    EXPECT_DEATH(g->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_PLANNED), "");
    EXPECT_TRUE(g->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_PLANNED | SERVICE_GROUP_IOPSTATE_ONLINE));
}
