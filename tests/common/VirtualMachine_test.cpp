// Virtual machines: the registry and its snapshot sweep, the machine
// commands (each value one argument of the tier script), the start and stop
// subtasks and the "-update" operation.
#include <sys/stat.h>

#include <functional>
#include <string>
#include <vector>

#include "BizFixture.h"
#include "PeerPost.h"
#include "StandinRecords.h"
#include "TestSupport.h"

using namespace biztest;
using zebtest::ArgVector;

namespace {

class VirtualMachineTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        vmc = cluster("u-vmc", "vmc");
        svc = service("S", "east");
        bool exists = false;
        // The host element below names the machine by this id, and the cluster can then give the
        // machine back through get_vm.
        vm = VirtualMachine::create("vm-1", "dc:m1:x", "kvm", "host", "https://192.0.2.9/", exists);
        Parsed host = parse_object("{\"ClusterUUID\":\"u-vmc\",\"NodeName\":\"n1\",\"HostID\":\"h1\","
                                   "\"VirtualMachineID\":\"vm-1\"}");
        Cluster::create_hosts_from_json_data(host.object(), exists);
        // State 4 makes the group online from the start, and the ID 42 comes back as sgid in the
        // options of the tier command.
        Parsed elem = parse_object("{\"GroupName\":\"g\",\"ClusterName\":\"vmc\",\"VMStart\":\"true\","
                                   "\"VMStop\":\"true\",\"State\":4,\"ID\":\"42\"}");
        g = ServiceGroup::create_from_json_data(elem.object(), exists);
        svc->add_service_group(g);
        task = Task::create("QuillonService", "S", "Stop", nullptr, 0);
        svc->add_task(task);
        // Comes last, so that the records of the set-up do not enter the counts of a test.
        clear_records();
    }

    // The machine's subtask of the task, reserved as the group planning does.
    Subtask* reserve(const char* type, s32 flag, s32 refs = 0)
    {
        Subtask* st = task->add_subtask("VirtualMachine", vm->name(), vm->id(), type, vm->plat());
        // The flag tells how far the request has come: a start goes from 5 to 9 and a stop from 6
        // to 10 once it is initiated. A test can reserve with 9 to begin after the request.
        st->set_custom_flag("IntendedOperationsState", flag);
        if (refs > 0)
            st->set_custom_flag("VMSGRefCount", refs);
        // The machine keeps an entry for each reserved subtask. Without the entry, initiate_start
        // and initiate_stop find nothing to do for the task.
        EXPECT_TRUE(vm->add_planned_subtask(st));
        return st;
    }

    // The attributes are put into the list as raw JSON, so a test can pass several, separated by
    // commas, or malformed ones. The reply text is taken over by take_text and the operation is
    // deleted here.
    std::string update(const std::string& attrs, const std::string& id = "vm-1")
    {
        Parsed p = parse_object("{\"OperationType\":\"-update\",\"ObjectType\":\"VirtualMachine\",\"Objects\":["
                                "{\"ObjectName\":\"" + id + "\",\"Attributes\":[" + attrs + "]}]}");
        ZEBOperation* op = ZEBOperation::create_from_JSON_data(p.object());
        EXPECT_NE(nullptr, op);
        std::string r = take_text(const_cast<char*>(VirtualMachine::process_operation(op, true)));
        delete op;
        return r;
    }

    static std::string state_attr(s32 state)
    {
        // The state is written as a number without quotes, because a state given as text is passed
        // over.
        return "{\"AttributeName\":\"VMState\",\"Value\":" + std::to_string(state) + "}";
    }

    Cluster* east = nullptr;
    Cluster* vmc = nullptr;
    QuillonService* svc = nullptr;
    VirtualMachine* vm = nullptr;
    ServiceGroup* g = nullptr;
    Task* task = nullptr;
};

}  // namespace

TEST_F(VirtualMachineTest, MachineNameIsTheSecondField)
{
    struct {
        // With colons the second field is the machine name, whether or not a third follows:
        // "dc:m1:x" gives m1 and "dc:m3" gives m3. A name without a colon, like "m2", is used
        // whole.
        const char* name;
        const char* vm_name;
    } cases[] = {{"dc:m1:x", "m1"}, {"m2", "m2"}, {"dc:m3", "m3"}};
    int n = 0;
    for (const auto& c : cases) {
        // Starts as true so that the check below proves create has set it. Each case has its own
        // id, since a known id would give the existing machine back.
        bool exists = true;
        std::string id = "id-" + std::to_string(n++);
        VirtualMachine* m = VirtualMachine::create(id.c_str(), c.name, "kvm", "host", nullptr, exists);
        ASSERT_NE(nullptr, m);
        EXPECT_FALSE(exists);
        EXPECT_STREQ(c.vm_name, m->vm_name()) << c.name;
    }
    EXPECT_EQ(vm, VirtualMachine::find("VM-1")) << "ids are looked up without regard to case";
}

TEST_F(VirtualMachineTest, SnapshotElementRenamesButKeepsThePlatform)
{
    Parsed elem = parse_object("{\"Id\":\"vm-1\",\"Type\":\"host\",\"Platform\":\"xen\",\"Name\":\"dc:m9:x\"}");
    bool exists = false;
    // The id is known, so the same object comes back with its new name. The platform "xen" is not
    // taken over, and the URL missing from the element does not clear the stored one.
    EXPECT_EQ(vm, VirtualMachine::create_from_json_data(elem.object(), exists));
    EXPECT_TRUE(exists);
    EXPECT_STREQ("dc:m9:x", vm->name());
    EXPECT_STREQ("m9", vm->vm_name());
    EXPECT_STREQ("kvm", vm->plat());
    char* dump = vm->to_JSON();
    EXPECT_NE(nullptr, std::strstr(dump, "\"Name\" : \"dc:m9:x\"")) << dump;
    EXPECT_NE(nullptr, std::strstr(dump, "\"AdminURL\" : \"https://192.0.2.9/\"")) << dump;
    delete[] dump;

    std::string long_name(5000, 'n');
    // A name is cut to 4095 characters, so 5000 do not come back in full.
    vm->set_name(long_name.c_str());
    EXPECT_EQ(4095u, std::strlen(vm->name()));
}

TEST_F(VirtualMachineTest, IncompleteElementsAreRefused)
{
    // Four elements lack one required member each, one has an empty id, and two have an id or type
    // that is not a text. None may add a machine, so the count stays at the one from SetUp.
    const char* elements[] = {
        "{\"Type\":\"host\",\"Platform\":\"kvm\",\"Name\":\"a\"}",
        "{\"Id\":\"x\",\"Platform\":\"kvm\",\"Name\":\"a\"}",
        "{\"Id\":\"x\",\"Type\":\"host\",\"Name\":\"a\"}",
        "{\"Id\":\"x\",\"Type\":\"host\",\"Platform\":\"kvm\"}",
        "{\"Id\":\"\",\"Type\":\"host\",\"Platform\":\"kvm\",\"Name\":\"a\"}",
        "{\"Id\":7,\"Type\":\"host\",\"Platform\":\"kvm\",\"Name\":\"a\"}",
        "{\"Id\":\"x\",\"Type\":[\"host\"],\"Platform\":\"kvm\",\"Name\":\"a\"}",
    };
    for (const char* e : elements) {
        Parsed p = parse_object(e);
        bool exists = false;
        EXPECT_EQ(nullptr, VirtualMachine::create_from_json_data(p.object(), exists)) << e;
    }
    bool exists = false;
    EXPECT_EQ(nullptr, VirtualMachine::create_from_json_data(nullptr, exists));
    EXPECT_EQ(1, VirtualMachine::get_vms()->count());
    // Only the id 7 and the type given as an array are logged; missing and empty members are
    // refused without this warning.
    EXPECT_EQ(2u, zebdouble::log_count(40987)) << "each member of the wrong type is named in a warning";
    // A URL of the wrong type is logged as well, the third warning, but the machine is still
    // created because only the other four members are required.
    Parsed ok = parse_object("{\"Id\":\"x\",\"Type\":\"host\",\"Platform\":\"kvm\",\"Name\":\"a\",\"AdminURL\":5}");
    EXPECT_NE(nullptr, VirtualMachine::create_from_json_data(ok.object(), exists)) << "the URL is optional";
    EXPECT_EQ(3u, zebdouble::log_count(40987));
}

TEST_F(VirtualMachineTest, SweepRemovesWhatTheSnapshotNoLongerNames)
{
    bool exists = false;
    VirtualMachine::create("vm-2", "m2", "kvm", "host", nullptr, exists);
    // A sweep removes the machines still marked by the sweep before and marks the rest. Both were
    // just created, so this first one removes nothing.
    VirtualMachine::remove_deleted_vms();  // marks both
    // Creating a known machine again clears its mark, which is what keeps vm-2 through the second
    // sweep. After that sweep vm-1 is gone and the fixture's pointer to it must not be used.
    VirtualMachine::create("vm-2", "m2", "kvm", "host", nullptr, exists);  // the next snapshot names vm-2 only
    VirtualMachine::remove_deleted_vms();
    EXPECT_EQ(nullptr, VirtualMachine::find("vm-1"));
    ASSERT_NE(nullptr, VirtualMachine::find("vm-2"));
    EXPECT_EQ(1, VirtualMachine::get_vms()->count());
    EXPECT_EQ(nullptr, vmc->get_vm()) << "the host no longer finds the machine";
    // remove takes a reference to the pointer, so the null has to sit in a variable.
    VirtualMachine* none = nullptr;
    EXPECT_FALSE(VirtualMachine::remove(none));
}

TEST_F(VirtualMachineTest, StopWaitsForTheLastGroupOfTheTask)
{
    // Two groups of the task use the machine, so the count starts at 2. The first request only
    // lowers it to 1; the second is the last and starts the stop.
    Subtask* st = reserve("stop", 6, 2);
    // Keeps the machine out of state 2, in which a stop would be completed at once without a
    // command.
    vm->set_state(4);
    EXPECT_EQ(0, vm->initiate_stop(g, task->get_task_id()));
    EXPECT_EQ(1, st->get_custom_flag("VMSGRefCount"));
    EXPECT_EQ(6, st->get_custom_flag("IntendedOperationsState"));
    EXPECT_EQ(0u, zebdouble::log_count(50714));
    // The result is left unchecked because this fixture installs no tier script; the flag, the
    // subtask state and the log show that the stop was requested.
    vm->initiate_stop(g, task->get_task_id());
    EXPECT_EQ(10, st->get_custom_flag("IntendedOperationsState"));
    EXPECT_EQ(SUBTASK_ACTIVE, st->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(50714));
    EXPECT_EQ("Attempting to stop virtual machine <b>m1</b> for service group <b>g</b>", progress_lines(*task).back());
    // The machine has no entry for this task id, so nothing is started.
    EXPECT_EQ(0, vm->initiate_stop(g, "other-task"));
}

TEST_F(VirtualMachineTest, StopIsSkippedWhileGroupsRunInTheMachine)
{
    // With a count of 1 the first request is already the last one, so only the running groups can
    // hold the stop back.
    Subtask* st = reserve("stop", 6, 1);
    EXPECT_NE(std::string::npos, update("{\"AttributeName\":\"OnlineSGCount\",\"Value\":3}").find("Update successful"));
    EXPECT_EQ(0, vm->initiate_stop(g, task->get_task_id()));
    // The skipped stop must still end its subtask, otherwise the task would wait for a machine
    // that nobody stops.
    EXPECT_EQ(SUBTASK_IGNORED, st->get_state());
    EXPECT_STREQ("No action taken on virtual machine. One or more service groups are running in the virtual machine",
                 st->get_command_str());
    EXPECT_EQ(1u, zebdouble::log_count(50706));
    EXPECT_EQ(TASK_COMPLETE, task->get_state()) << "the ignored subtask was the task's only one";
    vm->ignore_operation(task->get_task_id(), "again");  // no entry left: nothing
}

TEST_F(VirtualMachineTest, StopOfAnOfflineMachineCompletesAtOnce)
{
    Subtask* st = reserve("stop", 6, 1);
    vm->set_state(2);
    // The result is 1 although no command runs: the stop is done as soon as state 2 is seen.
    EXPECT_EQ(1, vm->initiate_stop(g, task->get_task_id()));
    EXPECT_EQ(SUBTASK_COMPLETED, st->get_state());
    EXPECT_STREQ("Virtual machine is already offline", st->get_command_str());
    EXPECT_EQ(0u, zebdouble::log_count(50714)) << "no command";
    // Adding the same subtask works only once its old entry is gone, so the success here shows
    // that completion removed it.
    EXPECT_TRUE(vm->add_planned_subtask(st)) << "the entry was dropped";
}

TEST_F(VirtualMachineTest, StartNeedsAPlannedSubtask)
{
    EXPECT_EQ(0, vm->initiate_start(g, task->get_task_id()));
    // The flag 9 says that the start was already requested. A second group asking for the same
    // machine must not start it again, and the subtask stays planned.
    Subtask* st = reserve("start", 9);
    EXPECT_EQ(0, vm->initiate_start(g, task->get_task_id())) << "already requested";
    EXPECT_EQ(0, vm->initiate_start(g, nullptr));
    EXPECT_EQ(SUBTASK_PLANNED, st->get_state());
}

TEST_F(VirtualMachineTest, OnlineUpdateCompletesWaitingStarts)
{
    task->add_pending_cluster(const_cast<char*>("vmc"), true);
    Subtask* st = reserve("start", 9);
    st->activate();
    // This task is given to no service, so the test deletes it at the end.
    Task* other = Task::create("QuillonService", "S2", "Start", nullptr, 0);
    Subtask* stop = other->add_subtask("VirtualMachine", vm->name(), vm->id(), "stop", "kvm");
    // 10 marks a stop already requested. It hangs on the same machine, so the update to state 4
    // has to tell starts from stops.
    stop->set_custom_flag("IntendedOperationsState", 10);
    ASSERT_TRUE(vm->add_planned_subtask(stop));

    // Both values arrive in one operation, and only the last is applied: the machine goes to 4
    // with a single log record for the change.
    update(state_attr(1) + "," + state_attr(4));  // the last VMState wins
    EXPECT_EQ(4, vm->get_state());
    EXPECT_EQ(SUBTASK_COMPLETED, st->get_state());
    EXPECT_EQ("Virtual machine <b>m1</b> started successfully", progress_lines(*task).at(0));
    EXPECT_EQ(SUBTASK_PLANNED, stop->get_state()) << "a stop waits for state 2";
    EXPECT_EQ(1u, zebdouble::log_count(50711));
    update(state_attr(4));
    EXPECT_EQ(1u, zebdouble::log_count(50711)) << "no change, no message";
    // The task is waiting for vmc, so it could have been resumed here; state 4 leaves the pending
    // cluster alone.
    EXPECT_EQ(0u, zebdouble::log_count(40600)) << "only state 2 resumes waiting tasks";
    delete other;
}

TEST_F(VirtualMachineTest, OfflineUpdateTakesTheGroupsDownAndResumesTasks)
{
    // The stop waits to hear from vmc. State 2 of a machine on that cluster counts as an answer,
    // so the task moves on from its prechecks.
    task->add_pending_cluster(const_cast<char*>("vmc"), true);
    ASSERT_EQ(SERVICE_GROUP_STATE_ONLINE, g->get_state());
    update(state_attr(2));
    // The group came online with the set-up and sends no state of its own here; it goes offline
    // because its machine did.
    EXPECT_EQ(SERVICE_GROUP_STATE_OFFLINE, g->get_state());
    EXPECT_EQ(1u, zebdouble::log_count(50712));
    EXPECT_EQ(1u, zebdouble::log_count(50713));
    EXPECT_EQ(1u, zebdouble::log_count(40600)) << "the waiting stop heard from the machine's cluster";
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("The cluster 'vmc' is alive or the virtual machine"));
    EXPECT_NE(TASK_PRECHECKS, task->get_state());
}

TEST_F(VirtualMachineTest, UpdateOperation)
{
    ZEBOperation* incoming = ZEBOperation::create("-update", "VirtualMachine");
    // With false the operation is only acknowledged and not carried out; true, as used by the
    // update helper, performs it.
    EXPECT_EQ(take_text(ack_reply("VirtualMachine")),
              take_text(const_cast<char*>(VirtualMachine::process_operation(incoming, false))));
    delete incoming;
    EXPECT_EQ(nullptr, VirtualMachine::process_operation(nullptr, true));
    ZEBOperation* other = ZEBOperation::create("-display", "VirtualMachine");
    EXPECT_EQ(nullptr, VirtualMachine::process_operation(other, true)) << "only -update is performed";
    delete other;

    std::string none = take_text(const_cast<char*>(VirtualMachine::update(nullptr)));
    EXPECT_NE(std::string::npos, none.find("No updates found"));
    // Replies to an update carry no ExitCode, neither when there was nothing to update nor when it
    // succeeded.
    EXPECT_EQ(std::string::npos, none.find("ExitCode"));

    // Only the first attribute is usable: the state is a text, the third entry has no name and the
    // last is not an object. The bad entries are skipped without spoiling the good one, so the
    // count becomes 2 and the state stays 1.
    std::string r = update("{\"AttributeName\":\"OnlineSGCount\",\"Value\":2}, {\"AttributeName\":\"VMState\","
                           "\"Value\":\"4\"}, {\"Value\":4}, 7");
    EXPECT_NE(std::string::npos, r.find("Update successful"));
    EXPECT_EQ(std::string::npos, r.find("ExitCode"));
    EXPECT_EQ(1, vm->get_state()) << "a text state is passed over";
    char* dump = vm->to_JSON();
    EXPECT_NE(nullptr, std::strstr(dump, "\"OnlineSGCount\" : 2")) << dump;
    delete[] dump;
    // An id that no machine has gets the same reply, so the text does not prove that anything was
    // changed.
    EXPECT_NE(std::string::npos, update(state_attr(4), "unknown").find("Update successful"));
}

TEST_F(VirtualMachineTest, DumpCarriesStatusAndSubtasks)
{
    reserve("start", 5);
    NVList rt(false, false);
    EXPECT_EQ(0, vm->collect_rt_attrs(&rt));
    EXPECT_EQ(1, rt.inquire("Status", false)->gets32());
    EXPECT_EQ(1, rt.inquire("Subtasks", false)->getnvlist()->count());
    // A missing list gives 1, while a filled one gives 0.
    EXPECT_EQ(1, vm->collect_rt_attrs(nullptr));
    EXPECT_STREQ("vm", vm->object_label());
}

// The commands run the tier script with each value as one argument.
class VirtualMachineCommandTest : public VirtualMachineTest {
protected:
    void SetUp() override
    {
        VirtualMachineTest::SetUp();
        // mkdir makes one level at a time, so "/zeb" has to come before "/zeb/bin".
        for (const char* sub : {"/zeb", "/zeb/bin", "/log"})
            ASSERT_EQ(0, ::mkdir((root.path() + sub).c_str(), 0755));
        ASSERT_TRUE(zebtest::installStandin("execTierCmd.pl", root.path() + "/zeb/bin"));
        ::setenv("ZEB_HOME", (root.path() + "/zeb").c_str(), 1);
        ::setenv("ZEB_STANDIN_LOG", (root.path() + "/log").c_str(), 1);
    }

    void TearDown() override
    {
        ::unsetenv("ZEB_HOME");
        ::unsetenv("ZEB_STANDIN_LOG");
        VirtualMachineTest::TearDown();
    }

    // action runs in a child with private mounts: it returns 1 when the
    // command was started and its other results were right.
    std::vector<ArgVector> run(const std::function<s32()>& action)
    {
        // The child answers through its exit code: 90 or 91 when its set-up failed, 1 when the
        // action was wrong, 2 when the script was not called exactly once, and 0 when all was
        // right. Changes the action makes to the objects stay in the child, so each action checks
        // them itself.
        int rc = zebtest::runInPrivateMounts({"/opt"}, [&]() {
            if (zebtest::runProgram({"/bin/mkdir", "-p", "/opt/ZELKkolqh/bin"}) != 0)
                return 90;
            if (!zebtest::installStandin("perl", "/opt/ZELKkolqh/bin"))
                return 91;
            if (action() != 1)
                return 1;
            // Waits for the script to write its record, because the command can still be running
            // when the action returns.
            return zebtest::waitForStandinCalls(root.path() + "/log", "execTierCmd.pl").size() == 1 ? 0 : 2;
        });
        EXPECT_EQ(0, rc);
        return zebtest::standinCalls(root.path() + "/log", "execTierCmd.pl");
    }

    zebtest::TempDir root{"bizvm"};
};

TEST_F(VirtualMachineCommandTest, StartRunsTheTierScript)
{
    // A name a shell would act on reaches the script as it is.
    bool exists = false;
    // The id is known, so this renames the fixture's machine instead of making a second one. It
    // has to come before reserve, which copies the name into the subtask arguments.
    vm = VirtualMachine::create("vm-1", "dc:m1 $(id);`x`", "kvm", "host", nullptr, exists);
    Subtask* st = reserve("start", 5);
    auto calls = run([&]() {
        if (vm->initiate_start(g, task->get_task_id()) != 1)
            return 0;
        // The group's cluster is asked for its state.
        size_t asked = 0;
        // The request must go to vmc, where the group is, and not to the service's cluster east.
        for (const auto& post : zebdouble::rec().posts)
            if (post.cluster_uuid == "u-vmc" && post.text.find("\"-request-state-update\"") != std::string::npos)
                ++asked;
        // These checks run inside the child: the flag has gone from 5 to 9, each log record was
        // written once and exactly one state request was posted.
        bool ok = st->get_custom_flag("IntendedOperationsState") == 9 && zebdouble::log_count(50715) == 1 &&
                  zebdouble::log_count(50710) == 1 && asked == 1;
        return ok ? 1 : 0;
    });
    ASSERT_EQ(1u, calls.size());
    // The source cluster is east, from the service, although the machine is on vmc. The options
    // join the machine id with the group's ID 42, and the subtask id is 1 as the first of its
    // task.
    EXPECT_EQ((ArgVector{"execTierCmd.pl", "--tier-type", "kvm", "--object-name", "dc:m1 $(id);`x`", "--object-type",
                         "host", "--action", "online", "--source-cluster", "east", "--options", "vmid=vm-1,sgid=42",
                         "--task-id", task->get_task_id(), "--subtask-id", "1"}),
              calls[0]);
}

TEST_F(VirtualMachineCommandTest, StatusRequestRunsAQuery)
{
    auto calls = run([&]() {
        if (vm->initiate_status_request(g) != 1)
            return 0;
        // A query asks no cluster for a state update.
        for (const auto& post : zebdouble::rec().posts)
            if (post.text.find("\"-request-state-update\"") != std::string::npos)
                return 0;
        return zebdouble::log_count(50716) == 1 ? 1 : 0;
    });
    ASSERT_EQ(1u, calls.size());
    // A query belongs to no task: nothing was reserved, and the arguments end after the options
    // with no task or subtask id.
    EXPECT_EQ((ArgVector{"execTierCmd.pl", "--tier-type", "kvm", "--object-name", "dc:m1:x", "--object-type", "host",
                         "--action", "query", "--source-cluster", "east", "--options", "vmid=vm-1,sgid=42"}),
              calls[0]);
}
