// The handler of ObjectType "Task": intake, subtask updates and rejections
// (acting only for the cluster that sent them), and the four views with
// their controller-cluster entries.
#include <string>
#include <vector>

#include "BizFixture.h"
#include "OperationSource.h"
#include "PeerPost.h"

using namespace biztest;

namespace {

// What a view reply holds, read back from its JSON text.
struct View {
    // Top-level names in the order of the reply, so a test can check the order of members as well
    // as their presence.
    std::vector<std::string> members;
    // These point into the tree held by parsed, so use them only while the View is alive.
    std::vector<NVList*> tasks;
    std::vector<std::string> error_ids;
    std::vector<std::string> controllers;       // "Name" of each entry
    std::vector<std::string> controller_names;  // "ObjectNames" of all entries, in order
    std::vector<std::string> options;
    // Stays -1 when the reply has no ExitCode, which keeps that case apart from a reported 0 or 1.
    s32 exit_code = -1;
    Parsed parsed;
};

// Reads a list of texts. A null element or one that is not a list gives an empty result, and an
// entry of another type becomes a marker, so a comparison fails visibly instead of skipping the
// entry.
std::vector<std::string> texts_of(NVElem* e)
{
    std::vector<std::string> out;
    for (VElem* v = e != nullptr && e->vtype() == VTYPE_VLIST ? e->getvlist()->head() : nullptr; v != nullptr;
         v = v->next())
        out.push_back(v->vtype() == VTYPE_STR ? v->getstr() : "<not a text>");
    return out;
}

View read_view(const std::string& text)
{
    View v;
    v.parsed = parse_object(text);
    NVList* o = v.parsed.object();
    // EXPECT and an early return stand in for ASSERT, which cannot be used in a function that
    // returns a value. On a bad reply the caller gets an empty View with exit code -1.
    EXPECT_NE(nullptr, o) << text;
    if (o == nullptr)
        return v;
    for (NVElem* e = o->head(); e != nullptr; e = e->next())
        v.members.push_back(e->name());
    // A missing member leaves its vector empty, so tests can compare without checking for presence
    // first. Inside a member that is present, the expected shape is taken for granted.
    if (NVElem* t = o->inquire("Tasks", false))
        for (VElem* x = t->getvlist()->head(); x != nullptr; x = x->next())
            v.tasks.push_back(x->getnvlist());
    if (NVElem* t = o->inquire("ErrorMessages", false))
        for (VElem* x = t->getvlist()->head(); x != nullptr; x = x->next())
            v.error_ids.push_back(std::to_string(x->getnvlist()->inquire("MessageId", false)->gets32()));
    // The names of all entries are run together: west and north each listing "t-x" give {"t-x",
    // "t-x"}. Compare with controllers to see which entry a name belongs to.
    if (NVElem* t = o->inquire("ControllerClusters", false)) {
        for (VElem* x = t->getvlist()->head(); x != nullptr; x = x->next()) {
            v.controllers.push_back(x->getnvlist()->inquire("Name", false)->getstr());
            for (const std::string& n : texts_of(x->getnvlist()->inquire("ObjectNames", false)))
                v.controller_names.push_back(n);
        }
    }
    v.options = texts_of(o->inquire("ControllerOperationOptions", false));
    if (NVElem* t = o->inquire("ExitCode", false))
        v.exit_code = t->gets32();
    return v;
}

// Keeps the order of the list; a null list gives an empty result.
std::vector<std::string> member_names(NVList* o)
{
    std::vector<std::string> out;
    for (NVElem* e = o != nullptr ? o->head() : nullptr; e != nullptr; e = e->next())
        out.push_back(e->name());
    return out;
}

const char* text(NVList* o, const char* name)
{
    NVElem* e = o != nullptr ? o->inquire(name, false) : nullptr;
    return e != nullptr && e->vtype() == VTYPE_STR ? e->getstr() : "<none>";
}

// The two orders differ in the middle: -display puts the options before the controller clusters,
// the -details view puts them after.
const std::vector<std::string> kDisplayOrder = {"Tasks", "ErrorMessages", "ControllerOperationOptions",
                                                "ControllerClusters", "ExitCode"};
const std::vector<std::string> kViewOrder = {"Tasks", "ErrorMessages", "ControllerClusters",
                                             "ControllerOperationOptions", "ExitCode"};

// Sets up three clusters, seen from east, so that each kind of request has a target. Service S is
// controlled here and has groups on east and west, R is controlled by west and N by north. Tests
// build JSON requests with attr(), update_object() and send(), or with cli() and view(), and all
// of these go through handle().
class TaskOperationsTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");  // the local cluster
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        west->set_lastworking_ipaddr("192.0.2.7");
        svc = service("S", "east");
        g1 = group(east, "g1", svc, SERVICE_GROUP_STATE_OFFLINE);
        // S is controlled by east but has a group on west, which gives its tasks a subtask that
        // the peer west may report on.
        w1 = group(west, "w1", svc, SERVICE_GROUP_STATE_OFFLINE);
        remote = service("R", "west");
        group(west, "w2", remote, SERVICE_GROUP_STATE_OFFLINE);
        far = service("N", "north");
        clear_records();
    }

    // A task of S with a subtask on g1 and one on w1, both activated.
    Task* start_task(const char* tag = nullptr)
    {
        Task* t = Task::create("QuillonService", "S", "Start", tag, 0);
        EXPECT_TRUE(svc->add_task(t));
        local_st = t->add_subtask("ServiceGroup", "east:g1", "east:g1", "online", "TAQ");
        remote_st = t->add_subtask("ServiceGroup", "west:w1", "west:w1", "online", "TAQ");
        // The order of these two calls fixes the ids used in the requests below: 1 is the subtask
        // on east:g1, 2 the one on west:w1.
        local_st->activate();
        remote_st->activate();
        // Without a flag the subtask would have no CustomFlags entry, and the tests of hidden
        // attributes would have nothing to find or to miss.
        local_st->set_custom_flag("IntendedOperationsState", 20);
        t->set_state(TASK_IN_PROGRESS);
        return t;
    }

    // Takes a request from text to reply. With execute false it stops at the intake, which just
    // acknowledges; with true the operation is carried out. The source says who sent it: a
    // cluster's uuid with false for a peer, null with true for a local caller.
    std::string handle(const std::string& request, bool execute, OperationSource source)
    {
        Parsed p = parse_object(request);
        // Text that does not parse leaves op null. That is reported here, and the call below still
        // works, since process_operation() answers null for a null operation and deleting null
        // does nothing.
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        EXPECT_NE(nullptr, op) << request;
        const char* reply = Task::process_operation(op, execute, source);
        delete op;
        return take_text(const_cast<char*>(reply));
    }

    // Sends a view request as a local caller. A rest that is not empty must begin with a comma,
    // because it is pasted in behind the ObjectType member.
    std::string cli(const std::string& type, const std::string& rest = "")
    {
        return handle("{\"OperationType\": \"" + type + "\", \"ObjectType\": \"Task\"" + rest + "}", true,
                      OperationSource{nullptr, true});
    }

    View view(const std::string& type, const std::string& rest = "") { return read_view(cli(type, rest)); }

    // Makes one entry for the Objects list; attrs is a list of attr() results joined by commas,
    // without brackets.
    static std::string update_object(const std::string& task_id, const std::string& attrs)
    {
        return "{\"ObjectName\": \"" + task_id + "\", \"Attributes\": [" + attrs + "]}";
    }

    // The value is pasted in as raw JSON, so a text needs its own quotes: "1" gives a number and
    // "\"1\"" a text. This also lets tests send lists and values of the wrong type.
    static std::string attr(const std::string& name, const std::string& value)
    {
        return "{\"AttributeName\": \"" + name + "\", \"Value\": " + value + "}";
    }

    // extra goes into the top level of the message and must begin with a comma. A SourceCluster
    // given there names the sender, while a SourceCluster among an object's attributes names the
    // cluster the update is meant for.
    std::string send(const std::string& type, const std::string& objects, OperationSource source,
                     const std::string& extra = "")
    {
        return handle("{\"OperationType\": \"" + type + "\", \"ObjectType\": \"Task\"" + extra +
                          ", \"Objects\": [" + objects + "]}",
                      true, source);
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
    QuillonService* svc = nullptr;
    QuillonService* remote = nullptr;
    QuillonService* far = nullptr;
    ServiceGroup* g1 = nullptr;
    ServiceGroup* w1 = nullptr;
    // Both belong to the latest start_task(); a second call in the same test overwrites them.
    Subtask* local_st = nullptr;
    Subtask* remote_st = nullptr;
};

const OperationSource kHere = {nullptr, true};

}  // namespace

TEST_F(TaskOperationsTest, IntakeAcknowledgesAndUnknownTypesAreRefused)
{
    EXPECT_EQ(nullptr, Task::process_operation(nullptr, true));
    std::string ack = take_text(ack_reply("Task"));
    // At the intake the answer is the plain acknowledgement, even though the rejection carries no
    // objects.
    EXPECT_EQ(ack, handle("{\"OperationType\": \"-progress\", \"ObjectType\": \"Task\"}", false,
                          OperationSource{"u-west", false}));
    EXPECT_EQ(ack, handle("{\"OperationType\": \"-reject-subtasks\", \"ObjectType\": \"Task\"}", false,
                          OperationSource{"u-west", false}));
    // cli() executes the request, so it gets past the intake and the unknown type is answered with
    // an error.
    Parsed r = parse_object(cli("-dump"));
    ASSERT_NE(nullptr, r.object());
    EXPECT_EQ(1, r.object()->inquire("ExitCode", false)->gets32());
    NVList* msg = r.object()->inquire("ErrorMessages", false)->getvlist()->head()->getnvlist();
    EXPECT_EQ(40228, msg->inquire("MessageId", false)->gets32());
    EXPECT_STREQ("Invalid request. Operation type -dump not found", text(msg, "Message"));
}

TEST_F(TaskOperationsTest, DisplayOfEveryTaskNamesTheOtherControllers)
{
    Task* first = start_task("night");
    // An ended task is still displayed, which is why two tasks are expected below.
    svc->task_end(first);
    Task* second = start_task();
    second->add_operation_option("-ignore");
    View v = view("-display");
    EXPECT_EQ(kDisplayOrder, v.members);
    ASSERT_EQ(2u, v.tasks.size());
    EXPECT_STREQ(first->get_task_id(), text(v.tasks[0], "TaskId")) << "oldest first";
    EXPECT_STREQ(second->get_task_id(), text(v.tasks[1], "TaskId"));
    EXPECT_EQ(nullptr, v.tasks[1]->inquire("OperationOptions", false)) << "hidden";
    EXPECT_STREQ("night", text(v.tasks[0], "Tag"));
    // east is left out because its own services are answered here; the other clusters are listed
    // with the services they control.
    EXPECT_EQ((std::vector<std::string>{"west", "north"}), v.controllers);
    EXPECT_EQ((std::vector<std::string>{"R", "N"}), v.controller_names);
    // These are the options for repeating the request at the listed controllers. -donot-redirect
    // keeps such a repeat from listing controllers again, as the quiet request below shows.
    EXPECT_EQ((std::vector<std::string>{"-zeb", "-donot-redirect"}), v.options);
    EXPECT_EQ(0, v.exit_code);

    View quiet = view("-display", ", \"OperationOptions\": [\"-donot-redirect\"]");
    EXPECT_TRUE(quiet.controllers.empty());
    EXPECT_EQ(2u, quiet.tasks.size());
}

TEST_F(TaskOperationsTest, DisplayOnAClusterThatControlsNothing)
{
    start_task();
    // The view moves to west after the task was made, so S and its task now belong to another
    // controller. R is the one service controlled here and has no task, hence exit code 1.
    zebdouble::rec().local_cluster = "west";
    svc->set_controller_cluster("east");
    View v = view("-display");
    EXPECT_TRUE(v.tasks.empty()) << "R has no tasks here";
    EXPECT_EQ(1, v.exit_code);
    EXPECT_EQ((std::vector<std::string>{"east", "north"}), v.controllers);
    EXPECT_EQ((std::vector<std::string>{"S", "N"}), v.controller_names);
    EXPECT_EQ((std::vector<std::string>{"-zeb", "-donot-redirect"}), v.options);
}

TEST_F(TaskOperationsTest, DisplayByServiceName)
{
    start_task();
    // With -zeb the names are services, not task ids. Each takes another path: S is controlled
    // here and gives its task, R gives the entry for west, and X gives an error.
    View v = view("-display", ", \"ObjectNames\": [\"S\", \"R\", \"X\"], \"OperationOptions\": [\"-zeb\"]");
    EXPECT_EQ(1u, v.tasks.size());
    EXPECT_EQ((std::vector<std::string>{"west"}), v.controllers);
    EXPECT_EQ((std::vector<std::string>{"40242"}), v.error_ids) << "X is no service";

    View quiet = view("-display", ", \"ObjectNames\": [\"X\"], \"OperationOptions\": [\"-zeb\", \"-donot-redirect\"]");
    EXPECT_TRUE(quiet.error_ids.empty()) << "unknown names are reported only with redirection";
    EXPECT_EQ(1, quiet.exit_code);

    // Empties the service registry, so svc, remote and far must not be used after this. Having no
    // services at all has its own message, unlike an unknown name.
    QuillonService::destroy();
    QuillonService::init();
    View none = view("-display");
    EXPECT_EQ((std::vector<std::string>{"40241"}), none.error_ids);
}

TEST_F(TaskOperationsTest, DisplayByTaskId)
{
    Task* t = start_task();
    // Without -zeb or -tag the name is taken as a task id.
    View local = view("-display", ", \"ObjectNames\": [\"" + std::string(t->get_task_id()) + "\"]");
    ASSERT_EQ(1u, local.tasks.size());
    EXPECT_TRUE(local.controllers.empty()) << "a task held here needs no controller";
    EXPECT_EQ((std::vector<std::string>{"-donot-redirect"}), local.options);

    View other = view("-display", ", \"ObjectNames\": [\"" + std::string(t->get_task_id()) + "\", \"t-x\"]");
    EXPECT_EQ(1u, other.tasks.size());
    // The id alone does not tell where t-x is held, so every other controller is named for it. The
    // id that was found here is not passed on.
    EXPECT_EQ((std::vector<std::string>{"west", "north"}), other.controllers);
    EXPECT_EQ((std::vector<std::string>{"t-x", "t-x"}), other.controller_names);

    View quiet = view("-display", ", \"ObjectNames\": [\"t-x\"], \"OperationOptions\": [\"-donot-redirect\"]");
    // With redirection off nobody else will be asked, so the missing id becomes an error here.
    EXPECT_EQ((std::vector<std::string>{"40502"}), quiet.error_ids);
    EXPECT_TRUE(quiet.controllers.empty());
    EXPECT_EQ(1, quiet.exit_code);
}

TEST_F(TaskOperationsTest, DetailsShowTheFirstTaskWithWholeSubtasks)
{
    Task* a = start_task();
    svc->task_end(a);
    Task* b = start_task();
    View v = view("-details", ", \"ObjectNames\": [\"" + std::string(b->get_task_id()) + "\", \"" +
                                  a->get_task_id() + "\"]");
    EXPECT_EQ(kViewOrder, v.members);
    ASSERT_EQ(1u, v.tasks.size()) << "only the first id";
    // An exact list, so any attribute added to or dropped from the view fails here. Tag is absent
    // because start_task() was called without one.
    EXPECT_EQ((std::vector<std::string>{"TaskId", "ObjectName", "ObjectType", "Type", "StartTime", "State",
                                        "SubtasksCompleted", "SubtasksTotal", "Subtasks"}),
              member_names(v.tasks[0]));
    VList* subtasks = v.tasks[0]->inquire("Subtasks", false)->getvlist();
    ASSERT_EQ(2, subtasks->count());
    NVList* first = subtasks->head()->getnvlist();
    EXPECT_STREQ("east:g1", text(first, "ObjectId")) << "hidden attributes included";
    EXPECT_NE(nullptr, first->inquire("CustomFlags", false));
    EXPECT_EQ((std::vector<std::string>{"-donot-redirect"}), v.options);

    // A request without a name is an error, not a request for every task.
    EXPECT_EQ((std::vector<std::string>{"40500"}), view("-details").error_ids);
}

TEST_F(TaskOperationsTest, SubtasksViewLeavesOutHiddenAttributes)
{
    Task* t = start_task("tg");
    View v = view("-subtasks", ", \"ObjectNames\": [\"" + std::string(t->get_task_id()) + "\"]");
    ASSERT_EQ(1u, v.tasks.size());
    // The task has a tag, yet this view keeps nothing of the task but its id and subtasks.
    EXPECT_EQ((std::vector<std::string>{"TaskId", "Subtasks"}), member_names(v.tasks[0]));
    NVList* first = v.tasks[0]->inquire("Subtasks", false)->getvlist()->head()->getnvlist();
    EXPECT_EQ(nullptr, first->inquire("ObjectId", false));
    EXPECT_EQ(nullptr, first->inquire("CustomFlags", false));
    EXPECT_EQ(1, first->inquire("SubtaskId", false)->gets32());

    EXPECT_EQ((std::vector<std::string>{"40500"}), view("-subtasks").error_ids);
    // With -tag the missing name has a message of its own, because a tag was expected rather than
    // a task id.
    EXPECT_EQ((std::vector<std::string>{"40507"}), view("-subtasks", ", \"OperationOptions\": [\"-tag\"]").error_ids);
    View by_tag = view("-subtasks", ", \"ObjectNames\": [\"tg\"], \"OperationOptions\": [\"-tag\"]");
    EXPECT_EQ(1u, by_tag.tasks.size());
    // -tag has to stay among the options: the names passed on are tags, and without it a
    // controller would read them as task ids.
    EXPECT_EQ((std::vector<std::string>{"-tag", "-donot-redirect"}), by_tag.options);
}

TEST_F(TaskOperationsTest, ProgressByTagNumbersTheLinesOfTheWholeReply)
{
    Task* a = start_task("tg");
    a->add_progress_message("a1");
    a->add_progress_message("a2");
    svc->task_end(a);
    Task* b = start_task("tg");
    b->add_progress_message("b1");
    b->add_progress_message("b2");
    View v = view("-progress", ", \"ObjectNames\": [\"tg\"], \"OperationOptions\": [\"-tag\"]");
    ASSERT_EQ(2u, v.tasks.size());
    std::vector<std::string> lines;
    // Runs on across both tasks: a1 and a2 are 1 and 2, b1 and b2 are 3 and 4. It must not be
    // reset inside the loop, since the numbers count through the reply and not within a task.
    s32 expected_no = 0;
    for (NVList* t : v.tasks) {
        for (VElem* x = t->inquire("ProgressMessages", false)->getvlist()->head(); x != nullptr; x = x->next()) {
            EXPECT_EQ(++expected_no, x->getnvlist()->inquire("MessageNo", false)->gets32());
            lines.push_back(text(x->getnvlist(), "ProgressMessage"));
        }
    }
    EXPECT_EQ((std::vector<std::string>{"a1", "a2", "b1", "b2"}), lines);
    EXPECT_EQ((std::vector<std::string>{"west", "north"}), v.controllers)
        << "by tag the controllers are listed even when tasks were found here";
    EXPECT_EQ((std::vector<std::string>{"tg", "tg"}), v.controller_names);

    View quiet = view("-progress", ", \"ObjectNames\": [\"tg\"], \"OperationOptions\": [\"-tag\", \"-donot-redirect\"]");
    EXPECT_TRUE(quiet.controllers.empty());
}

TEST_F(TaskOperationsTest, UpdateBuildsOneProgressLine)
{
    Task* t = start_task();
    std::string id = t->get_task_id();
    // The line joins Command, OutStr and ErrStr with <br>, and absent parts leave no separator
    // behind. An exit code alone, a missing SubtaskId and an id that was never activated add no
    // line. The rows run on one task, so their effects add up.
    struct {
        std::string attrs;
        std::string line;  // "" when none is added
    } cases[] = {
        {attr("SubtaskId", "1") + "," + attr("Command", "\"kvgrp -online g1\"") + "," + attr("OutStr", "\"ok\"") +
             "," + attr("ErrStr", "\"warn\"") + "," + attr("SourceCluster", "\"east\""),
         "kvgrp -online g1<br>ok<br>warn"},
        {attr("SubtaskId", "1") + "," + attr("ErrStr", "\"only\""), "only"},
        {attr("SubtaskId", "1") + "," + attr("ExitCode", "0"), ""},
        {attr("Command", "\"no id\""), ""},
        {attr("SubtaskId", "9") + "," + attr("Command", "\"not active\""), ""},
    };
    for (const auto& c : cases) {
        // Lines from earlier rows remain, so a row that adds nothing is recognised by an unchanged
        // count rather than by an empty list.
        size_t before = progress_lines(*t).size();
        Parsed r = parse_object(send("-update-subtasks", update_object(id, c.attrs), kHere));
        ASSERT_NE(nullptr, r.object());
        NVList* msg = r.object()->inquire("ErrorMessages", false)->getvlist()->head()->getnvlist();
        // The same message comes back for the rows that are ignored, so the reply does not tell a
        // sender whether the update was applied.
        EXPECT_EQ(50066, msg->inquire("MessageId", false)->gets32());
        auto lines = progress_lines(*t);
        if (c.line.empty())
            EXPECT_EQ(before, lines.size()) << c.attrs;
        else
            EXPECT_EQ(c.line, lines.back()) << c.attrs;
    }
    // Set by the first row and kept, since later rows for this subtask carry no Command. ErrStr
    // was sent again, so "warn" gave way to "only".
    EXPECT_STREQ("kvgrp -online g1", local_st->get_command_str());
    EXPECT_STREQ("only", local_st->get_err_str());
    EXPECT_EQ(0, local_st->get_exit_code());
    EXPECT_EQ(SUBTASK_ACTIVE, local_st->get_state()) << "exit code 0 completes nothing";

    // Unlike 0, a nonzero exit code ends the subtask as failed, and the task fails with it.
    send("-update-subtasks", update_object(id, attr("SubtaskId", "1") + "," + attr("ExitCode", "3")), kHere);
    EXPECT_EQ(3, local_st->get_exit_code());
    EXPECT_EQ(SUBTASK_FAILED, local_st->get_state());
    EXPECT_EQ(TASK_FAILED, t->get_state());

    Parsed none = parse_object(take_text(Task::update_subtasks(nullptr, true)));
    EXPECT_EQ(1, none.object()->inquire("ExitCode", false)->gets32());
}

TEST_F(TaskOperationsTest, UpdateForAnotherClusterIsSentOnUnchanged)
{
    // The task t-w is not held here, so the SourceCluster attribute decides where the update goes.
    // "Odd", with a list as its value, stands for an entry this daemon has no use for but must
    // still hand on.
    std::string attrs = attr("SubtaskId", "4") + "," + attr("ExitCode", "0") + "," +
                        attr("SourceCluster", "\"west\"") + "," + attr("Odd", "[1, 2]");
    Parsed reply = parse_object(send("-update-subtasks", update_object("t-w", attrs), kHere));
    ASSERT_NE(nullptr, reply.object());
    EXPECT_STREQ("Update Successful",
                 text(reply.object()->inquire("ErrorMessages", false)->getvlist()->head()->getnvlist(), "Message"))
        << "answered at once";
    ASSERT_EQ(1u, zebdouble::rec().posts.size());
    // The attribute gave the name "west"; the message is addressed by that cluster's uuid.
    EXPECT_EQ("u-west", zebdouble::rec().posts[0].cluster_uuid);
    Parsed sent = parse_object(zebdouble::rec().posts[0].text);
    ASSERT_NE(nullptr, sent.object());
    EXPECT_STREQ("-update-subtasks", text(sent.object(), "OperationType"));
    // The outer message is made anew and names this cluster and node as the sender, while the
    // SourceCluster attribute inside the object goes along among the entries.
    EXPECT_STREQ("east", text(sent.object(), "SourceCluster"));
    EXPECT_STREQ("node1", text(sent.object(), "SourceSystem"));
    NVList* obj = sent.object()->inquire("Objects", false)->getvlist()->head()->getnvlist();
    EXPECT_STREQ("t-w", text(obj, "ObjectName"));
    VList* entries = obj->inquire("Attributes", false)->getvlist();
    ASSERT_EQ(4, entries->count()) << "the entries go on as received";
    EXPECT_STREQ("Odd", text(entries->tail()->getnvlist(), "AttributeName"));

    // Drops the post checked above, so that the empty list below speaks for the next request
    // alone.
    clear_records();
    send("-update-subtasks", update_object("t-w", attr("SubtaskId", "4") + "," + attr("SourceCluster", "\"nowhere\"")),
         kHere);
    EXPECT_TRUE(zebdouble::rec().posts.empty()) << "an unknown cluster drops the update";

    // A failed transport shows up as a log entry, so the log is where to look for an update that
    // did not arrive.
    zebdouble::rec().transport_fails = true;
    send("-update-subtasks", update_object("t-w", attrs), kHere);
    EXPECT_EQ(1u, zebdouble::log_count(40508));
}

TEST_F(TaskOperationsTest, PeerUpdatesOnlyItsOwnSubtasksAndRelaysNothing)
{
    Task* t = start_task();
    std::string id = t->get_task_id();
    OperationSource from_west = {"u-west", false};
    // The right to update comes from where the subtask's object lives: subtask 1 acts on east:g1,
    // so west's exit code 5 is logged and dropped. Subtask 2 acts on west:w1 and takes west's
    // command below.
    send("-update-subtasks", update_object(id, attr("SubtaskId", "1") + "," + attr("ExitCode", "5")), from_west);
    EXPECT_EQ(SUBTASK_ACTIVE, local_st->get_state()) << "east:g1 is not west's";
    EXPECT_EQ(1u, zebdouble::log_count(40988));
    send("-update-subtasks", update_object(id, attr("SubtaskId", "2") + "," + attr("Command", "\"w\"")), from_west);
    EXPECT_STREQ("w", remote_st->get_command_str());

    // From a local caller an update naming another cluster is sent on; from a peer the same kind
    // of request is dropped.
    send("-update-subtasks",
         update_object("t-n", attr("SubtaskId", "1") + "," + attr("SourceCluster", "\"north\"")), from_west);
    EXPECT_TRUE(zebdouble::rec().posts.empty()) << "a peer does not use this daemon as a relay";

    // Subtask 2 is west's own and exit code 1 would fail it, so nothing but the false sender name
    // stops this request. The whole message is refused, without the usual reply.
    std::string forged = send("-update-subtasks", update_object(id, attr("SubtaskId", "2") + "," + attr("ExitCode", "1")),
                              from_west, ", \"SourceCluster\": \"north\"");
    EXPECT_EQ("<none>", forged);
    EXPECT_EQ(SUBTASK_ACTIVE, remote_st->get_state());
}

TEST_F(TaskOperationsTest, RejectionActsForTheSendingClusterOnly)
{
    Task* t = start_task();
    std::string id = t->get_task_id();
    OperationSource from_west = {"u-west", false};
    // The sender is named truthfully here, so the request is taken and answered as usual; it is
    // the subtask that is out of west's reach.
    std::string r = send("-reject-subtasks", update_object(id, attr("SubtaskId", "1") + "," + attr("MsgStr", "\"no\"")),
                         from_west, ", \"SourceCluster\": \"west\"");
    Parsed reply = parse_object(r);
    ASSERT_NE(nullptr, reply.object());
    EXPECT_EQ(50066, reply.object()->inquire("ErrorMessages", false)->getvlist()->head()->getnvlist()
                         ->inquire("MessageId", false)->gets32());
    EXPECT_EQ(SUBTASK_ACTIVE, local_st->get_state()) << "west cannot refuse east's group";
    EXPECT_EQ(1u, zebdouble::log_count(40988));
    // This message is logged for a rejection that takes effect, so it stays at 0 until west
    // refuses its own subtask below.
    EXPECT_EQ(0u, zebdouble::log_count(50097));

    EXPECT_EQ("<none>", send("-reject-subtasks", update_object(id, attr("SubtaskId", "2")), from_west,
                             ", \"SourceCluster\": \"north\""))
        << "a claimed source cluster that is not the sender";
    EXPECT_EQ(SUBTASK_ACTIVE, remote_st->get_state());

    // Naming the source cluster in the message is optional; without it the uuid of the sender
    // decides. MsgStr becomes the subtask's message.
    send("-reject-subtasks", update_object(id, attr("SubtaskId", "2") + "," + attr("MsgStr", "\"shared\"")), from_west);
    EXPECT_EQ(SUBTASK_REJECTED, remote_st->get_state());
    EXPECT_STREQ("shared", remote_st->get_msg_str());
    EXPECT_EQ(1u, zebdouble::log_count(50097));
    EXPECT_EQ(TASK_FAILED, t->get_state());

    Parsed none = parse_object(take_text(Task::reject_subtasks(nullptr)));
    NVList* msg = none.object()->inquire("ErrorMessages", false)->getvlist()->head()->getnvlist();
    EXPECT_STREQ("No objects found", text(msg, "Message"));
}

TEST_F(TaskOperationsTest, MalformedEntriesArePassedOver)
{
    Task* t = start_task();
    std::string id = t->get_task_id();
    // Wrong types at each level: entries that are no objects, a numeric ObjectName, Attributes
    // that is no list, then a valid task id with attributes that are a bare number, have a numeric
    // name or have no name. Last come SubtaskId and ExitCode as texts: if "1" and "9" were read as
    // numbers, subtask 1 would fail.
    std::string objects = "5, \"text\", {\"ObjectName\": 7, \"Attributes\": []}, {\"ObjectName\": \"" + id +
                          "\", \"Attributes\": {}}, " +
                          update_object(id, "3, {\"AttributeName\": 1, \"Value\": 2}, {\"Value\": 1}, " +
                                                attr("SubtaskId", "\"1\"") + ", " + attr("ExitCode", "\"9\""));
    for (const char* type : {"-update-subtasks", "-reject-subtasks"}) {
        Parsed r = parse_object(send(type, objects, kHere));
        // Bad entries are skipped one by one, and the request as a whole still gets a reply that
        // parses.
        ASSERT_NE(nullptr, r.object()) << type;
        EXPECT_EQ(SUBTASK_ACTIVE, local_st->get_state()) << type;
        EXPECT_EQ(SUBTASK_ACTIVE, remote_st->get_state()) << type;
    }
}
