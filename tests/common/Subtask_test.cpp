// Subtasks: activation numbers, the four endings and what they do to the
// task, custom flags and the notice to the object the subtask acted on.
#include <string>
#include <vector>

#include "BizFixture.h"

using namespace biztest;

namespace {

// Builds one cluster with two offline groups of service S and a "Stop" task that stands alone,
// outside the service's own tasks. Most tests take a subtask from planned(), drive it through
// activate() and one of its endings, then read the result back from the subtask, the task's state
// and progress lines, or the group's list.
class SubtaskTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u1", "east");
        svc = service("S");
        g1 = group(east, "g1", svc, SERVICE_GROUP_STATE_OFFLINE);
        g2 = group(east, "g2", svc, SERVICE_GROUP_STATE_OFFLINE);
        clear_records();
    }

    void TearDown() override
    {
        holder.reset();  // before the registries its subtasks refer to
        BizTest::TearDown();
    }

    // Links the new subtask on both sides: the task lists it for counting and numbering, and the
    // group lists it so that notify_subtask_end() has something to remove. The group's name serves
    // as both object name and object id.
    Subtask* planned(ServiceGroup* g, const char* type = "online")
    {
        Subtask* st = task.add_subtask("ServiceGroup", g->name(), g->name(), type, "TAQ");
        g->add_subtask(st);
        return st;
    }

    Cluster* east = nullptr;
    QuillonService* svc = nullptr;
    ServiceGroup* g1 = nullptr;
    ServiceGroup* g2 = nullptr;
    // Must stay declared before task, because members are initialised in declaration order and the
    // reference binds to *holder. Once TearDown() resets the holder, task refers to nothing.
    std::unique_ptr<Task> holder{new Task("QuillonService", "S", "Stop", nullptr, "t1")};
    Task& task = *holder;
};

}  // namespace

TEST_F(SubtaskTest, CreationNeedsEveryValue)
{
    // The owning task and the last value, the platform, stand for the two ends of the argument
    // list; a null in either gives no subtask at all.
    EXPECT_EQ(nullptr, Subtask::create(nullptr, "ServiceGroup", "a", "a", "online", "TAQ"));
    EXPECT_EQ(nullptr, Subtask::create(&task, "ServiceGroup", "a", "a", "online", nullptr));
    Subtask* st = task.add_subtask("VirtualMachine", "m1", "vm-1", "start", "kvm");
    ASSERT_NE(nullptr, st);
    EXPECT_EQ(SUBTASK_PLANNED, st->get_state());
    EXPECT_STREQ("Virtual Machine", st->get_obj_type_str());
    EXPECT_STREQ("m1", st->get_object_name());
    EXPECT_STREQ("vm-1", st->get_object_id());
    EXPECT_STREQ("start", st->get_type());
    EXPECT_STREQ("kvm", st->get_platform());
    // 0 means "not activated yet"; real numbers start at 1.
    EXPECT_EQ(0, st->get_subtask_id());
    EXPECT_FALSE(st->is_active());
    EXPECT_STREQ("Service Group", planned(g1)->get_obj_type_str());
}

TEST_F(SubtaskTest, IdsFollowTheOrderOfActivation)
{
    Subtask* first = planned(g1);
    Subtask* second = planned(g2);
    // The later plan is activated first and gets 1, so the number tells nothing about the order in
    // which subtasks were added.
    EXPECT_TRUE(second->activate());
    EXPECT_TRUE(first->activate());
    EXPECT_EQ(1, second->get_subtask_id());
    EXPECT_EQ(2, first->get_subtask_id());
    EXPECT_EQ(SUBTASK_ACTIVE, first->get_state());
    EXPECT_TRUE(first->activate()) << "activating again changes nothing";
    EXPECT_EQ(2, first->get_subtask_id());
    // The lookup goes by activation number, not by position in the task: 1 finds the subtask that
    // was added second.
    EXPECT_EQ(second, task.get_active_subtask(1));
    EXPECT_EQ(first, task.get_active_subtask(2));
}

TEST_F(SubtaskTest, CompletingAPlannedSubtaskActivatesItFirst)
{
    Subtask* a = planned(g1);
    Subtask* b = planned(g2);
    b->activate();
    // b already holds number 1, so the activation inside completed() gives a number 2.
    a->completed();
    EXPECT_EQ(2, a->get_subtask_id());
    EXPECT_EQ(SUBTASK_COMPLETED, a->get_state());
    // is_active() stays true after the end: it tells that the subtask was activated, not that its
    // state is still SUBTASK_ACTIVE.
    EXPECT_TRUE(a->is_active());
    EXPECT_EQ(1, task.get_subtasks_completed());
    b->ignore();
    EXPECT_EQ(SUBTASK_IGNORED, b->get_state());
    EXPECT_EQ(TASK_COMPLETE, task.get_state()) << "an ignored subtask counts as done";
}

TEST_F(SubtaskTest, OnlyTheFirstFailureWritesTheAbortLine)
{
    Subtask* a = planned(g1, "offline");
    Subtask* b = planned(g2, "offline");
    a->activate();
    b->activate();
    a->failed();
    EXPECT_EQ(TASK_FAILED, task.get_state());
    b->failed();
    EXPECT_EQ(SUBTASK_FAILED, b->get_state()) << "the state changes all the same";
    // Comparing the whole vector also proves that b's failure added no line. The text joins the
    // task's type, name and operation with the type, name and operation of the subtask that failed
    // first.
    EXPECT_EQ(std::vector<std::string>{"Quillon Service S Stop aborted because Service Group east:g1 offline failed"},
              progress_lines(task));
}

TEST_F(SubtaskTest, RejectionMessageIsKeptOnlyWhenGiven)
{
    struct {
        const char* msg;
        // Null and "" are different results: null leaves no message, while an empty text is stored
        // as an empty message.
        const char* expected;
    } cases[] = {{nullptr, nullptr}, {"", ""}, {"shared", "shared"}};
    for (const auto& c : cases) {
        // Each pass needs its own task, since the number must start at 1 again and a task that has
        // already failed would write no second abort line. The subtask is added directly, not by
        // planned(), so g1 never lists a subtask of a task that ends with the pass.
        Task t("QuillonService", "S", "Start", nullptr, "t9");
        Subtask* st = t.add_subtask("ServiceGroup", "east:g1", "east:g1", "online", "TAQ");
        st->rejected(c.msg);
        EXPECT_EQ(SUBTASK_REJECTED, st->get_state());
        EXPECT_EQ(1, st->get_subtask_id()) << "a rejected plan still gets its number";
        EXPECT_EQ(TASK_FAILED, t.get_state());
        if (c.expected == nullptr)
            EXPECT_EQ(nullptr, st->get_msg_str());
        else
            EXPECT_STREQ(c.expected, st->get_msg_str());
        EXPECT_EQ("Quillon Service S Start aborted because Service Group east:g1 online was rejected",
                  progress_lines(t).at(0));
    }
}

TEST_F(SubtaskTest, CustomFlagsAndStrings)
{
    Subtask* st = planned(g1);
    EXPECT_FALSE(st->set_custom_flag(nullptr, 1));
    EXPECT_TRUE(st->set_custom_flag("VMSGRefCount", 2));
    EXPECT_TRUE(st->set_custom_flag("VMSGRefCount", 1));
    EXPECT_EQ(1, st->get_custom_flag("VMSGRefCount"));
    // An absent name and a null name both read as 0, so a caller cannot tell a missing flag from
    // one stored as 0.
    EXPECT_EQ(0, st->get_custom_flag("missing"));
    EXPECT_EQ(0, st->get_custom_flag(nullptr));
    // Flags are kept as a nested list in the subtask's attributes. The count of 1 shows that the
    // second set replaced the 2 and that the refused null name left nothing behind.
    NVElem* flags = st->attributes()->inquire("CustomFlags", false);
    ASSERT_NE(nullptr, flags);
    EXPECT_EQ(1, flags->getnvlist()->count()) << "one entry per name";

    // The setters differ on empty text: a command must not be empty, while output may be. Null is
    // refused for the error text.
    EXPECT_FALSE(st->set_command_str(""));
    EXPECT_TRUE(st->set_out_str(""));
    EXPECT_FALSE(st->set_err_str(nullptr));
    EXPECT_TRUE(st->set_err_str("e1"));
    EXPECT_TRUE(st->set_err_str("e2"));
    EXPECT_STREQ("", st->get_out_str());
    EXPECT_STREQ("e2", st->get_err_str());
}

TEST_F(SubtaskTest, EndNoticeReachesOnlyAnExistingObject)
{
    Subtask* st = planned(g1);
    ASSERT_EQ(1, g1->get_subtasks()->count());
    st->notify_subtask_end();
    EXPECT_EQ(0, g1->get_subtasks()->count());

    Subtask* orphan = planned(g2);
    // Removing the group while its subtask is still planned leaves orphan naming a group that
    // find() no longer returns, which is the state the next notice has to survive.
    ASSERT_TRUE(svc->remove_service_group(g2));  // the last service lets the group go
    EXPECT_EQ(nullptr, ServiceGroup::find("east:g2"));
    orphan->notify_subtask_end();  // the group is gone: nothing happens

    bool exists = false;
    VirtualMachine* vm = VirtualMachine::create("vm-1", "m1", "kvm", "host", nullptr, exists);
    Subtask* vst = task.add_subtask("VirtualMachine", "m1", "vm-1", "stop", "kvm");
    ASSERT_TRUE(vm->add_planned_subtask(vst));
    EXPECT_FALSE(vm->add_planned_subtask(vst)) << "one subtask per task";
    vst->notify_subtask_end();
    // The machine's list is not read directly. The same subtask was refused a moment ago, so its
    // acceptance now proves that the notice removed the entry.
    EXPECT_TRUE(vm->add_planned_subtask(vst)) << "the machine forgot it";
}
