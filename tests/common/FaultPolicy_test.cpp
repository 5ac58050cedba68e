/*
 * Drives the fault policies directly: a child fault or recovery is handed to a policy together
 * with a parent and a child group, and the test compares the log ids, the parent's flags, the
 * posted request and the child scripts that result. The zebdouble records link the call to the
 * checks, so table rows and repeated calls clear them just before acting. Further tests cover the
 * lookup of policies by name, a null parent and the debug lines.
 */
#include <string>
#include <vector>

#include "BizFixture.h"

using namespace biztest;

namespace {

class FaultPolicyTest : public BizTest {
protected:
    // The clusters and the service come first because the groups are built from them:
    // Cluster::find needs u1 and u2 to exist. The two groups are not linked to each other; the
    // tests pass both to the policy themselves.
    void SetUp() override
    {
        BizTest::SetUp();
        cluster("u1", "east");
        cluster("u2", "west");
        svc = service("S");
        // The parent lives on another cluster: what the policy starts shows as a posted request.
        parent = group(Cluster::find("u2"), "p", svc, SERVICE_GROUP_STATE_ONLINE);
        child = group(Cluster::find("u1"), "c", svc, SERVICE_GROUP_STATE_ONLINE);
    }

    // Reads the operation out of the newest post, so a caller must clear the records first or it
    // may see an older request. An empty result means nothing was posted, while "?" means a post
    // without an operation type, which keeps the two failures apart.
    std::string posted_operation() const
    {
        if (zebdouble::rec().posts.empty())
            return "";
        const std::string& t = zebdouble::rec().posts.back().text;
        size_t a = t.find("\"OperationType\" : \"");
        if (a == std::string::npos)
            return "?";
        // 19 is the length of the search text including its last quote, so a now points at the
        // value; for "-offline" the next quote ends the substring after 8 characters.
        a += 19;
        return t.substr(a, t.find('"', a) - a);
    }

    QuillonService* svc = nullptr;
    ServiceGroup* parent = nullptr;
    ServiceGroup* child = nullptr;
};

}  // namespace

TEST_F(FaultPolicyTest, FindByName)
{
    // Lookup ignores case, and a name that matches no policy, the empty one included, falls back
    // to taq. Just a null name gives null.
    struct {
        const char* name;
        const char* policy;
    } cases[] = {{"FIRM", "firm"}, {"Firm", "firm"}, {"soft", "soft"}, {"RESTART", "restart"},
                 {"", "taq"},      {"none", "taq"},  {"taq", "taq"}};
    for (const auto& c : cases) {
        FaultPolicy* p = FaultPolicy::find(c.name);
        // Has to be an ASSERT, since the next line dereferences p.
        ASSERT_NE(nullptr, p) << c.name;
        EXPECT_STREQ(c.policy, p->name()) << c.name;
    }
    EXPECT_EQ(nullptr, FaultPolicy::find(nullptr));
    EXPECT_EQ(FIRM, FaultPolicy::find("firm")->get_type());
    EXPECT_EQ(TAQ, FaultPolicy::find("x")->get_type());
    // Building a policy directly skips the fallback in find, so an unknown name yields INVALID
    // here instead of TAQ.
    FaultPolicy odd("other");
    EXPECT_EQ(INVALID, odd.get_type());
    EXPECT_EQ(nullptr, FaultPolicy::create(nullptr, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE, FP_ACTION_NONE));
    EXPECT_EQ(nullptr, ActionTemplate::create(static_cast<Action>(9)));
    EXPECT_EQ(ActionTemplate::create(FP_ACTION_NONE), ActionTemplate::create(FP_ACTION_NONE)) << "one shared action";
}

TEST_F(FaultPolicyTest, ReactionsToChildFaultsAndRecoveries)
{
    enum { FAULT, RECOVERY };
    // Each row gives the parent's five fields, the event, and what must be left afterwards. In the
    // third row a firm fault on an online, unfaulted parent raises fp and action from 0 to 1,
    // moves istate from 64 to 1 and posts -offline; the two rows before it change nothing because
    // the parent is offline or already faulted.
    struct Case {
        const char* name;
        const char* policy;
        int event;
        s32 state, fault, fp, action, istate;      // the parent before
        std::vector<s32> logs;                       // application messages in order
        s32 fp_after, action_after, istate_after;    // the parent after
        const char* posted;                          // operation started on the parent, "" for none
        bool scripts;                                // child action scripts run
    } cases[] = {
        {"firm fault, parent offline", "firm", FAULT, 1, 0, 0, 0, 64, {50300, 50312}, 0, 0, 64, "", false},
        {"firm fault, parent faulted", "firm", FAULT, 4, 1, 0, 0, 64, {50300, 50312}, 0, 0, 64, "", false},
        {"firm fault, parent online", "firm", FAULT, 4, 0, 0, 0, 64, {50300, 50301}, 1, 1, 1, "-offline", true},
        {"firm recovery before the parent is offline", "firm", RECOVERY, 4, 0, 1, 1, 1, {50302, 50314}, 0, 1, 2, "",
         true},
        {"firm recovery after the parent is offline", "firm", RECOVERY, 1, 0, 1, 1, 1, {50302, 50303, 50073}, 0, 1, 4,
         "-online", true},
        {"firm recovery, not taken offline by the policy", "firm", RECOVERY, 1, 0, 0, 0, 64, {50302, 50310}, 0, 0, 64,
         "", false},
        {"firm recovery, parent faulted", "firm", RECOVERY, 1, 2, 1, 0, 64, {50302, 50312}, 0, 0, 64, "", false},
        {"firm recovery, parent already online", "firm", RECOVERY, 4, 0, 1, 0, 64, {50302, 50305, 50027}, 0, 0, 64,
         "", true},
        {"restart recovery, parent offline", "restart", RECOVERY, 1, 0, 0, 0, 64, {50302, 50313}, 0, 0, 64, "", false},
        {"restart recovery, parent online", "restart", RECOVERY, 4, 0, 0, 0, 64, {50302, 50316}, 0, 1, 16, "-offline",
         true},
        {"restart recovery, parent faulted", "restart", RECOVERY, 4, 3, 0, 0, 64, {50302, 50312}, 0, 0, 64, "", false},
        {"restart fault", "restart", FAULT, 4, 0, 0, 0, 64, {50309}, 0, 0, 64, "", true},
        {"soft fault", "soft", FAULT, 4, 0, 0, 0, 64, {50309}, 0, 0, 64, "", true},
        {"soft recovery", "soft", RECOVERY, 1, 0, 1, 1, 1, {50309}, 1, 1, 1, "", true},
        {"taq fault", "taq", FAULT, 4, 0, 0, 0, 64, {50309}, 0, 0, 64, "", true},
        {"default recovery", "", RECOVERY, 4, 0, 0, 0, 64, {50309}, 0, 0, 64, "", true},
    };
    for (const Case& c : cases) {
        // All rows share one parent, so the five fields are set again each time; otherwise the
        // flags left by one row would steer the next.
        parent->set_state(c.state);
        parent->set_fault(c.fault);
        parent->set_fp_flag(c.fp);
        parent->set_action_flag(c.action);
        parent->set_istate(c.istate);
        // Comes after the setters so that the exact log comparison covers the policy call alone.
        clear_records();
        FaultPolicy* policy = FaultPolicy::find(c.policy);
        ASSERT_TRUE(c.event == FAULT ? policy->on_child_fault(parent, child) : policy->on_child_recovery(parent, child));
        EXPECT_EQ(c.logs, zebdouble::log_ids()) << c.name << "\n" << zebdouble::all_log_text();
        EXPECT_EQ(c.fp_after, parent->get_fp_flag()) << c.name;
        EXPECT_EQ(c.action_after, parent->get_action_flag()) << c.name;
        EXPECT_EQ(c.istate_after, parent->get_istate()) << c.name;
        EXPECT_EQ(c.posted, posted_operation()) << c.name;
        auto scripts = zebdouble::calls_of("child_action");
        EXPECT_EQ(c.scripts, !scripts.empty()) << c.name;
        // Guards the index below: rows that expect no script leave the vector empty.
        if (!scripts.empty()) {
            EXPECT_EQ(std::string("east:c ") + (c.event == FAULT ? "faulted" : "recovered"), scripts[0].arg) << c.name;
        }
    }
}

TEST_F(FaultPolicyTest, NullParentIsReported)
{
    const char* policies[] = {"firm", "restart"};
    for (const char* name : policies) {
        clear_records();
        FaultPolicy* p = FaultPolicy::find(name);
        // The null parent goes in through the event on which each policy acts: a fault for firm, a
        // recovery for restart.
        if (p->get_type() == FIRM)
            p->on_child_fault(nullptr, child);
        else
            p->on_child_recovery(nullptr, child);
        EXPECT_EQ(std::vector<s32>{50311}, zebdouble::log_ids()) << name;
    }
    // The records are cleared at the top of each pass, so this sees the last pass alone; restart
    // must stay last in the array for its dispatch to be named here.
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("NULL service group passed to 'RestartAction::dispatch'."));
}

TEST_F(FaultPolicyTest, DebugLinesNameTheParent)
{
    parent->set_state(SERVICE_GROUP_STATE_ONLINE);
    FaultPolicy::find("firm")->on_child_fault(parent, child);
    const std::string text = zebdouble::all_log_text();
    EXPECT_NE(std::string::npos, text.find("Inside OfflineAction::dispatch - 1. A child of service group 'west:p' has faulted."));
    EXPECT_NE(std::string::npos, text.find("Inside OfflineAction::dispatch - 3. Policy will initiate offline of service group 'west:p'."));
    // Set before clear_records, so the check depends on that call leaving the switch as it is.
    zebdouble::rec().debug_enabled = false;
    clear_records();
    FaultPolicy::find("soft")->on_child_fault(parent, child);
    EXPECT_EQ(std::string::npos, zebdouble::all_log_text().find("Inside NoAction")) << "debug lines only when enabled";
}
