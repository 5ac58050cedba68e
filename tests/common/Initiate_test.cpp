#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <vector>

#include "BizFixture.h"
#include "StandinRecords.h"
#include "TestSupport.h"

using namespace biztest;
using zebtest::ArgVector;

namespace {

// east is the local cluster; its groups run the stand-in scripts, the groups
// of west are driven by requests to west's daemon.
class InitiateTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        // Parents are listed before their bin directories, since mkdir creates one level at a
        // time.
        for (const char* sub : {"/taq", "/taq/bin", "/zeb", "/zeb/bin", "/log"})
            ASSERT_EQ(0, ::mkdir((root.path() + sub).c_str(), 0755));
        ASSERT_TRUE(zebtest::installStandin("kvgrp", root.path() + "/taq/bin"));
        ASSERT_TRUE(zebtest::installStandin("execTierCmd.pl", root.path() + "/zeb/bin"));
        ::setenv("TAQ_HOME", (root.path() + "/taq").c_str(), 1);
        ::setenv("ZEB_HOME", (root.path() + "/zeb").c_str(), 1);
        ::setenv("ZEB_STANDIN_LOG", (root.path() + "/log").c_str(), 1);
        east = cluster("u1", "east");
        // Both clusters come from the same helper; this call is made for east alone, the one whose
        // groups are to run scripts instead of posting.
        east->set_cluster_type(nullptr);
        west = cluster("u2", "west");
        svc = service("S");
        local = group(east, "g1", svc, SERVICE_GROUP_STATE_ONLINE);
        remote = group(west, "w1", svc, SERVICE_GROUP_STATE_ONLINE);
        // Drops what building the clusters and groups recorded, so tests that compare whole log
        // lists start from nothing.
        clear_records();
    }

    // The variables belong to the process, so leaving them set would point later tests at this
    // fixture's directory.
    void TearDown() override
    {
        ::unsetenv("TAQ_HOME");
        ::unsetenv("ZEB_HOME");
        ::unsetenv("ZEB_STANDIN_LOG");
        BizTest::TearDown();
    }

    // Runs action in a private mount namespace that has the perl stand-in at
    // the interpreter's fixed path; returns the recorded calls of script.
    std::vector<ArgVector> run_local(const std::string& script, const std::function<s32()>& action, s32 want = 1)
    {
        // The callback's result tells the failing step apart: 90 and 91 are setup of the fake
        // perl, 1 is an unexpected return value from action, and 2 is a number of recorded calls
        // other than one. Logs left from an earlier run count too, so a test that comes here twice
        // must empty the log directory in between.
        int rc = zebtest::runInPrivateMounts({"/opt"}, [&]() {
            if (zebtest::runProgram({"/bin/mkdir", "-p", "/opt/ZELKkolqh/bin"}) != 0)
                return 90;
            if (!zebtest::installStandin("perl", "/opt/ZELKkolqh/bin"))
                return 91;
            if (action() != want)
                return 1;
            return zebtest::waitForStandinCalls(root.path() + "/log", script).size() == 1 ? 0 : 2;
        });
        // An EXPECT, so the recorded calls are still returned and can be shown by the caller.
        // Those files are the sole result that comes back: action runs in a forked process, and
        // its changes to groups, tasks and zebdouble records are not visible here.
        EXPECT_EQ(0, rc);
        return zebtest::standinCalls(root.path() + "/log", script);
    }

    // Returns a marker for a missing post, so a comparison fails with readable text instead of
    // indexing past the end.
    std::string post_text(size_t i = 0) const
    {
        return i < zebdouble::rec().posts.size() ? zebdouble::rec().posts[i].text : "<no post>";
    }

    zebtest::TempDir root{"bizinit"};
    Cluster* east = nullptr;
    Cluster* west = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup* local = nullptr;
    ServiceGroup* remote = nullptr;
};

// The part shared by the expected requests. It has no comma at either end: the text before it ends
// with one and the text after it starts with one or closes the request. The left operand at each
// use has to be a std::string, as two char pointers cannot be added.
const char* const kSource =
    "\"SourceCluster\" : \"east\",\n\"SourceSystem\" : \"node1\",\n\"SourceMajorVersion\" : 393218,\n"
    "\"SourceMaintVersion\" : 0";

}  // namespace

// The configured option picks the script's action: -switch becomes the action switch, while
// -takeover stays online and puts takeover=1 in front of targetsys. With no subtask given, the
// task id, subtask id and source cluster come from the argument list.
TEST_F(InitiateTest, LocalOnlineRunsTheTierScript)
{
    struct {
        const char* option;
        ArgVector tail;
    } cases[] = {
        {"-online", {"--action", "online", "--source-cluster", "west", "--options", "targetsys=-any"}},
        {"-switch", {"--action", "switch", "--source-cluster", "west", "--options", "targetsys=-any"}},
        {"-takeover", {"--action", "online", "--source-cluster", "west", "--options", "takeover=1,targetsys=-any"}},
    };
    for (const auto& c : cases) {
        // $0 is the log directory, and the star stands outside the quotes so that the shell
        // expands it. Without this the second pass would find two calls and run_local would report
        // 2.
        zebtest::runProgram({"/bin/sh", "-c", "rm -f \"$0\"/*", root.path() + "/log"});
        zebdouble::rec().zebdr_option = c.option;
        // SetUp leaves the group online, and an online group would be taken as done without
        // running the script.
        local->set_state(SERVICE_GROUP_STATE_OFFLINE);
        NVList args(false, false);
        args.append("TaskId", bo_strdup("t5"), (s8)0, nullptr, false);
        args.append("SubtaskId", (s32)3, nullptr, false);
        args.append("SourceCluster", bo_strdup("west"), (s8)0, nullptr, false);
        clear_records();
        auto calls = run_local("execTierCmd.pl", [&]() { return local->initiate_online(&args, nullptr); });
        ASSERT_EQ(1u, calls.size()) << c.option;
        ArgVector want = {"execTierCmd.pl", "--tier-type", "TAQ", "--object-name", "east:g1", "--object-type", "group"};
        want.insert(want.end(), c.tail.begin(), c.tail.end());
        want.insert(want.end(), {"--task-id", "t5", "--subtask-id", "3"});
        EXPECT_EQ(want, calls[0]) << c.option;
    }
}

TEST_F(InitiateTest, LocalOnlineForASubtaskUsesItsIds)
{
    local->set_state(SERVICE_GROUP_STATE_OFFLINE);
    Task task("QuillonService", "S", "Start", nullptr, "t8");
    // Takes id 1, so the subtask under test gets id 2 and the expected "--subtask-id 2" can't be
    // met by a fixed first id.
    Subtask* first = task.add_subtask("ServiceGroup", "east:other", "east:other", "online", "TAQ");
    Subtask* st = task.add_subtask("ServiceGroup", "east:g1", "east:g1", "online", "TAQ");
    first->activate();
    auto calls = run_local("execTierCmd.pl", [&]() { return local->initiate_online(nullptr, st); });
    ASSERT_EQ(1u, calls.size());
    // With no argument list the source cluster is the group's own, east, and the ids come from the
    // subtask and its task.
    EXPECT_EQ((ArgVector{"execTierCmd.pl", "--tier-type", "TAQ", "--object-name", "east:g1", "--object-type", "group",
                         "--action", "online", "--source-cluster", "east", "--options", "targetsys=-any", "--task-id",
                         "t8", "--subtask-id", "2"}),
              calls[0]);
    // The effects on this side of the fork.
    local->initiate_online(nullptr, nullptr);  // starts nothing here: no perl outside the namespace
    // Covers everything logged in this process since SetUp. The first online logged in the forked
    // process, so its messages do not appear twice.
    EXPECT_EQ((std::vector<s32>{50005, 50006, 50007}), zebdouble::log_ids());
}

TEST_F(InitiateTest, LocalOfflineAndClear)
{
    local->set_state(SERVICE_GROUP_STATE_ONLINE);
    // Without arguments and subtask the command ends after the options: no source cluster and no
    // ids are passed.
    auto calls = run_local("execTierCmd.pl", [&]() { return local->initiate_offline(nullptr, nullptr); });
    ASSERT_EQ(1u, calls.size());
    EXPECT_EQ((ArgVector{"execTierCmd.pl", "--tier-type", "TAQ", "--object-name", "east:g1", "--object-type", "group",
                         "--action", "offline", "--options", "targetsys=-any"}),
              calls[0]);

    EXPECT_EQ(1, local->initiate_clear(nullptr, nullptr));
    auto clear = zebtest::waitForStandinCalls(root.path() + "/log", "kvgrp");
    ASSERT_EQ(1u, clear.size());
    EXPECT_EQ((ArgVector{"kvgrp", "-clear", "g1"}), clear[0]);
}

// A needless request still returns 1 and still records the intended state, but it completes the
// subtask at once with an explanatory text. That is why these calls run in the test process: no
// script is started.
TEST_F(InitiateTest, AlreadyInTheWantedStateCompletesTheSubtask)
{
    Task task("QuillonService", "S", "Start", nullptr, "t1");
    Subtask* on = task.add_subtask("ServiceGroup", "east:g1", "east:g1", "online", "TAQ");
    EXPECT_EQ(1, local->initiate_online(nullptr, on));
    EXPECT_EQ(SUBTASK_COMPLETED, on->get_state());
    EXPECT_STREQ("Service group is already online", on->get_command_str());
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_ONLINE, local->get_intended_operations_state());

    local->set_state(SERVICE_GROUP_STATE_OFFLINE);
    Subtask* off = task.add_subtask("ServiceGroup", "east:g1", "east:g1", "online", "TAQ");
    EXPECT_EQ(1, local->initiate_offline(nullptr, off));
    EXPECT_EQ(SUBTASK_COMPLETED, off->get_state());
    EXPECT_STREQ("Service group is already offline", off->get_command_str());
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_OFFLINE, local->get_intended_operations_state());
    for (const std::string& line : progress_lines(task))
        EXPECT_EQ(std::string::npos, line.find("virtual machine")) << "no machine stops with this group: " << line;
}

// The whole request is compared, so a change in key order or line breaks fails here. The task's
// -switch travels in OperationOptions while the operation type stays -online, and TaskContext
// carries the ids with which the other side can name the subtask. The subtask is active, not
// completed, since posting only asks for the work.
TEST_F(InitiateTest, RemoteOnlinePostsTheExactOperation)
{
    remote->set_state(SERVICE_GROUP_STATE_OFFLINE);
    Task task("QuillonService", "S", "Start", nullptr, "t2");
    task.add_operation_option("-switch");
    Subtask* st = task.add_subtask("ServiceGroup", "west:w1", "west:w1", "online", "TAQ");
    EXPECT_EQ(1, remote->initiate_online(nullptr, st));
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    const zebdouble::Post& post = zebdouble::rec().posts[0];
    EXPECT_EQ("u2", post.cluster_uuid);
    EXPECT_EQ(1, post.protocol);
    EXPECT_EQ("/ZEB", post.path);
    EXPECT_FALSE(post.has_address);
    EXPECT_TRUE(post.verbose);
    EXPECT_EQ(std::string("{\"OperationType\" : \"-online\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : "
                          "0,\n") + kSource +
                  ",\n\"ObjectNames\" : [\"west:w1\"],\n\"OperationOptions\" : [\"-switch\"],\n\"TaskContext\" : "
                  "{\"TaskId\" : \"t2\",\n\"SubtaskId\" : 1}}",
              post.text);
    EXPECT_EQ(SUBTASK_ACTIVE, st->get_state());
    // The same intended state is kept twice, on the subtask as a custom flag and on the group, and
    // the two must agree.
    EXPECT_EQ(20, st->get_custom_flag("IntendedOperationsState"));
    EXPECT_EQ(20, remote->get_intended_operations_state());
    EXPECT_EQ(std::vector<std::string>{"Attempting to online service group <b>w1</b>"}, progress_lines(task));
    EXPECT_EQ(std::string::npos, post.text.find("-ignore"));
    EXPECT_EQ(std::string::npos, post.text.find("ObjectContext"));
}

// ZEBName from the arguments turns into ObjectContext and -force into OperationOptions. Without
// arguments both keys are left out altogether, not sent empty.
TEST_F(InitiateTest, RemoteOfflineAndClearPostTheExactOperations)
{
    NVList args(false, false);
    args.append("ZEBName", bo_strdup("S"), (s8)0, nullptr, false);
    args.append("-force", nullptr, false);
    EXPECT_EQ(1, remote->initiate_offline(&args, nullptr));
    EXPECT_EQ(std::string("{\"OperationType\" : \"-offline\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : "
                          "0,\n") + kSource +
                  ",\n\"ObjectNames\" : [\"west:w1\"],\n\"OperationOptions\" : [\"-force\"],\n\"ObjectContext\" : \"S\"}",
              post_text(0));
    // The earlier request does not block this one: the group still counts as online, so a second
    // post follows. Posts pile up within the test, hence the rising index.
    EXPECT_EQ(1, remote->initiate_offline(nullptr, nullptr));
    EXPECT_EQ(std::string("{\"OperationType\" : \"-offline\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : "
                          "0,\n") + kSource + ",\n\"ObjectNames\" : [\"west:w1\"]}",
              post_text(1));
    EXPECT_EQ(1, remote->initiate_clear(nullptr, nullptr));
    EXPECT_EQ(std::string("{\"OperationType\" : \"-clear\",\n\"ObjectType\" : \"ServiceGroup\",\n\"IsOperationList\" : "
                          "0,\n") + kSource + ",\n\"ObjectNames\" : [\"west:w1\"]}",
              post_text(2));
}

TEST_F(InitiateTest, FailedRequestsAreLogged)
{
    zebdouble::rec().transport_fails = true;
    remote->set_state(SERVICE_GROUP_STATE_OFFLINE);
    EXPECT_EQ(0, remote->initiate_online(nullptr, nullptr));
    // Each action needs a group in the opposite state, because a group already offline would
    // complete with 1 and never reach the failing transport.
    remote->set_state(SERVICE_GROUP_STATE_ONLINE);
    EXPECT_EQ(0, remote->initiate_offline(nullptr, nullptr));
    EXPECT_EQ(0, remote->initiate_clear(nullptr, nullptr));
    EXPECT_EQ((std::vector<s32>{50005, 50008, 50010, 50011}), zebdouble::log_ids()) << zebdouble::all_log_text();
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Request to online Service Group w1 on Cluster west failed."));

    // A group whose cluster is unknown does nothing.
    bool exists = false;
    Cluster* gone = cluster("u3", "gone");
    ServiceGroup* orphan = ServiceGroup::create("o", gone, exists);
    // Removing the cluster after the group was created leaves a group whose cluster can no longer
    // be found.
    Cluster::remove(gone);
    clear_records();
    EXPECT_EQ(0, orphan->initiate_clear(nullptr, nullptr));
    // The transport is still set to fail, and a failed clear leaves a log entry, so an empty log
    // shows that no send was even tried.
    EXPECT_TRUE(zebdouble::log_ids().empty());
}

// With the action flag set, an online is held back while a firm child is offline: it returns 0,
// logs 50074, posts nothing and leaves 12 as the intended state. The child's later change to
// online then sends the parent's request without another call on the parent.
TEST_F(InitiateTest, PolicyOnlineWaitsForFirmChildren)
{
    remote->set_state(SERVICE_GROUP_STATE_OFFLINE);
    ServiceGroup* child = group(west, "c", svc, SERVICE_GROUP_STATE_OFFLINE);
    link(remote, child, "firm");
    // This is the value a firm policy leaves on a parent it takes offline; it has to be in place
    // before the online is requested.
    remote->set_action_flag(1);
    clear_records();
    EXPECT_EQ(0, remote->initiate_online(nullptr, nullptr));
    EXPECT_EQ(12, remote->get_intended_operations_state());
    EXPECT_EQ(std::vector<s32>{50074}, zebdouble::log_ids());
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    // The child's online releases it.
    child->change_state(SERVICE_GROUP_STATE_ONLINE, 0);
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_NE(std::string::npos, post_text(0).find("\"ObjectNames\" : [\"west:w1\"]"));
    EXPECT_EQ(1u, zebdouble::log_count(50073));
}

// A group that also belongs to S2 must not be stopped on behalf of S alone. The refusal still
// returns 1, so a caller has to look at the subtask, the intended state or the posts to learn of
// it.
TEST_F(InitiateTest, SharedGroupIsNotStoppedForOneService)
{
    QuillonService* second = service("S2");
    second->add_service_group(local);
    clear_records();
    Task task("QuillonService", "S", "Stop", nullptr, "t3");
    Subtask* st = task.add_subtask("ServiceGroup", "east:g1", "east:g1", "offline", "TAQ");
    NVList args(false, false);
    args.append("ZEBName", bo_strdup("S"), (s8)0, nullptr, false);
    EXPECT_EQ(1, local->initiate_offline(&args, st));
    // The rejection fails the task (40505).
    EXPECT_EQ((std::vector<s32>{50095, 50070, 50097, 40505}), zebdouble::log_ids()) << zebdouble::all_log_text();
    EXPECT_EQ(SUBTASK_REJECTED, st->get_state());
    EXPECT_EQ(TASK_FAILED, task.get_state());
    EXPECT_EQ("Quillon Service S Stop aborted because Service Group east:g1 offline was rejected",
              progress_lines(task).back());
    EXPECT_STREQ(SG_SHARED_OFFLINE_TEXT, st->get_msg_str());
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Rejecting subtask 1 of task t3"));

    // A peer's request: the refusal goes back to the requesting cluster.
    clear_records();
    NVList peer(false, false);
    peer.append("ZEBName", bo_strdup("S"), (s8)0, nullptr, false);
    peer.append("TaskId", bo_strdup("t9"), (s8)0, nullptr, false);
    peer.append("SubtaskId", (s32)4, nullptr, false);
    peer.append("SourceCluster", bo_strdup("west"), (s8)0, nullptr, false);
    // Starts from a value other than the expected NONE, so the check below proves that the refusal
    // resets it.
    local->set_intended_operations_state(SERVICE_GROUP_IOPSTATE_ONLINE);
    EXPECT_EQ(1, local->initiate_offline(&peer, nullptr));
    // The two further ids of the first refusal are absent, as there is no local task to reject or
    // fail here.
    EXPECT_EQ((std::vector<s32>{50095, 50070}), zebdouble::log_ids());
    EXPECT_EQ(SERVICE_GROUP_IOPSTATE_NONE, local->get_intended_operations_state())
        << "the refused group is not going offline";
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    EXPECT_EQ("u2", zebdouble::rec().posts[0].cluster_uuid);
    // The refusal names the peer's own ids, t9 and 4, and goes to the cluster given in
    // SourceCluster, where that task lives.
    EXPECT_EQ(std::string("{\"OperationType\" : \"-reject-subtasks\",\n\"ObjectType\" : \"Task\",\n\"IsOperationList\" : "
                          "0,\n") + kSource +
                  ",\n\"Objects\" : [{\"ObjectName\" : \"t9\",\n\"Attributes\" : [{\"AttributeName\" : "
                  "\"SubtaskId\",\n\"Value\" : 4}, {\"AttributeName\" : \"MsgStr\",\n\"Value\" : \"" +
                  SG_SHARED_OFFLINE_TEXT + "\"}]}]}",
              post_text(0));

    // Without a complete task context nothing is sent; a failed send is logged.
    clear_records();
    peer.remove("SubtaskId");
    EXPECT_EQ(1, local->initiate_offline(&peer, nullptr));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
    peer.append("SubtaskId", (s32)4, nullptr, false);
    zebdouble::rec().transport_fails = true;
    EXPECT_EQ(1, local->initiate_offline(&peer, nullptr));
    // The count spans both calls since the last clear: the one without SubtaskId tried no send and
    // so adds no entry.
    EXPECT_EQ(1u, zebdouble::log_count(50099));
}

// The refusal needs a named service and no -force. Either adding -force or leaving out ZEBName
// lets the shared group stop, so internal callers that name no service are not held up.
TEST_F(InitiateTest, SharedGroupStopsWhenForcedOrForAPolicy)
{
    QuillonService* second = service("S2");
    second->add_service_group(local);
    NVList forced(false, false);
    forced.append("ZEBName", bo_strdup("S"), (s8)0, nullptr, false);
    forced.append("-force", nullptr, false);
    auto calls = run_local("execTierCmd.pl", [&]() { return local->initiate_offline(&forced, nullptr); });
    EXPECT_EQ(1u, calls.size()) << "forced";
    zebtest::runProgram({"/bin/sh", "-c", "rm -f \"$0\"/*", root.path() + "/log"});
    // The forced stop ran in the forked process, so the group is still online here and can be
    // stopped again.
    calls = run_local("execTierCmd.pl", [&]() { return local->initiate_offline(nullptr, nullptr); });
    EXPECT_EQ(1u, calls.size()) << "no service named: a policy stop is not refused";
}

// The missing short name is caught before anything else shows: all three actions return 0 and
// leave no log entry.
TEST_F(InitiateTest, GroupWithoutShortNameDoesNothing)
{
    ServiceGroup nameless;
    EXPECT_EQ(0, nameless.initiate_online(nullptr, nullptr));
    EXPECT_EQ(0, nameless.initiate_offline(nullptr, nullptr));
    EXPECT_EQ(0, nameless.initiate_clear(nullptr, nullptr));
    EXPECT_TRUE(zebdouble::log_ids().empty());
}
