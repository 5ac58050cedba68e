// Replies: parsing, exit codes, state names, and redirection to controller
// and global clusters against stand-in daemons on loopback addresses.
#include <string>
#include <vector>

#include "CommandLayer.h"
#include "FakeDaemon.h"
#include "HttpcEnv.h"
#include "JSONGenerator.h"
#include "NVList.h"
#include "VList.h"
#include "ZEBMsgStruct.h"

using httpctest::FakeDaemon;

namespace {

// Turns JSON texts into lists and checks what the reply functions make of them. The state tests
// let an interpreter rewrite numbers as names inside the list. The redirection tests put loopback
// addresses of FakeDaemon objects into a reply, let the code under test ask those daemons, and
// then look at the same list for merged objects, messages and the exit code. A daemon's answers
// are queued with serve() before the call, and its exchanges are read after wait(). Each list
// parsed successfully is deleted by its test.
NVList* parse(const char* text)
{
    // m ends with this function while callers go on using the list, so the list must not depend on
    // m.
    ZEBMsgStruct m(const_cast<char*>(text), true);
    return msg_to_nvlist(&m);
}

// Only the member may be missing or of another type, which gives "<not text>" and a readable
// failed comparison. The collection and its element i must exist, as neither is checked.
std::string str(NVList* obj, const char* coll, int i, const char* member)
{
    NVElem* c = obj->inquire(coll, false);
    VElem* e = c->getvlist()->inquire(i);
    NVElem* m = e->getnvlist()->inquire(member, false);
    return m != nullptr && m->vtype() == VTYPE_STR ? m->getstr() : std::string("<not text>");
}

class ReplyTest : public httpctest::HttpcTest {};

TEST_F(ReplyTest, ParsingAndExitCode)
{
    NVList* a = parse("{\"ExitCode\": 3}");
    // An array holding a single object has to read the same as the bare object.
    NVList* b = parse("[{\"ExitCode\": 3}]");
    ASSERT_NE(nullptr, a);
    ASSERT_NE(nullptr, b);
    EXPECT_EQ(1, a->compare(b, 1, 0)) << "equal lists";
    EXPECT_EQ(3, get_exit_code(a));
    delete a;
    delete b;
    // In turn: an array of two objects, a refusal in plain text, a truncated object, no text, and
    // an array whose element is no object. Each gives null and not a partly filled list.
    for (const char* bad : {"[{\"a\":1},{\"b\":2}]", "403 Forbidden", "{\"ExitCode\": 0", "", "[1]"})
        EXPECT_EQ(nullptr, parse(bad)) << bad;
    NVList* s = parse("{\"ExitCode\": \"0\"}");
    // An exit code given as text counts as failure even when the text is "0", and so does an
    // absent reply.
    EXPECT_EQ(1, get_exit_code(s));
    EXPECT_EQ(1, get_exit_code(nullptr));
    delete s;
}

// A row of the table: fn rewrites the parsed reply in place, and the member of the first object in
// coll must then read as expected.
struct StateCase {
    void (*fn)(NVList*);
    const char* reply;
    const char* coll;
    const char* member;
    const char* expected;
};

TEST_F(ReplyTest, StateNames)
{
    // Most states are sums of bits, written as names between bars. For service groups 6 is 4 + 2,
    // ONLINE and FAULTED, and 10 is 8 + 2, PARTIAL and FAULTED. 17 is 16 + 1 but gives only
    // OFFLINE, so UNKNOWN shows only when it stands alone. A task state of 0 leaves a single bar.
    // VM states are bare names without bars, and 8 gives empty text. The last row holds a state
    // that is already text and must stay as it is.
    const StateCase cases[] = {
        {interpret_zeb_states, "{\"QuillonServices\":[{\"AvailabilityStatus\":103}]}", "QuillonServices",
         "AvailabilityStatus", "|OFFLINE|PARTIAL|ONLINE|UNKNOWN|ATTN|"},
        {interpret_sg_states, "{\"ServiceGroups\":[{\"State\":16}]}", "ServiceGroups", "State", "|UNKNOWN|"},
        {interpret_sg_states, "{\"ServiceGroups\":[{\"State\":17}]}", "ServiceGroups", "State", "|OFFLINE|"},
        {interpret_sg_states, "{\"ServiceGroups\":[{\"State\":6,\"FaultedNodeList\":[\"n1\",\"n2\"]}]}",
         "ServiceGroups", "State", "|ONLINE|FAULTED on nodes n1, n2|"},
        {interpret_sg_states, "{\"ServiceGroups\":[{\"State\":2,\"FaultedNodeList\":[\"n1\"]}]}", "ServiceGroups",
         "State", "|FAULTED on node n1|"},
        {interpret_sg_states, "{\"ServiceGroups\":[{\"State\":2,\"FaultedNodeList\":[\"ALL\",\"x\"]}]}",
         "ServiceGroups", "State", "|FAULTED on ALL nodes|"},
        {interpret_sg_states, "{\"ServiceGroups\":[{\"State\":10,\"FaultedNodeList\":[]}]}", "ServiceGroups", "State",
         "|PARTIAL|FAULTED|"},
        {interpret_task_states, "{\"Tasks\":[{\"State\":0}]}", "Tasks", "State", "|"},
        {interpret_task_states, "{\"Tasks\":[{\"State\":18}]}", "Tasks", "State", "|PRECHECKS IN PROGRESS|COMPLETE|"},
        {interpret_subtask_states, "{\"Subtasks\":[{\"State\":49}]}", "Subtasks", "State",
         "|PLANNED|INITIATED|NO ACTION|"},
        {interpret_vm_states, "{\"ServiceGroups\":[{\"VMState\":6}]}", "ServiceGroups", "VMState", "OFFLINE"},
        {interpret_vm_states, "{\"ServiceGroups\":[{\"VMState\":5}]}", "ServiceGroups", "VMState", "ONLINE"},
        {interpret_vm_states, "{\"ServiceGroups\":[{\"VMState\":8}]}", "ServiceGroups", "VMState", ""},
        {interpret_task_states, "{\"Tasks\":[{\"State\":\"2\"}]}", "Tasks", "State", "2"},
    };
    for (const StateCase& c : cases) {
        NVList* r = parse(c.reply);
        ASSERT_NE(nullptr, r) << c.reply;
        c.fn(r);
        EXPECT_EQ(c.expected, str(r, c.coll, 0, c.member)) << c.reply;
        VElem* obj = r->inquire(c.coll, false)->getvlist()->head();
        // The node list is folded into the State text, so it must not be left over as a column of
        // its own. In rows without such a list this holds from the start.
        EXPECT_EQ(nullptr, obj->getnvlist()->inquire("FaultedNodeList", false));
        delete r;
    }
    interpret_zeb_states(nullptr);
}

const char* const WEST = "22222222-aaaa-4bbb-8ccc-000000000002";

TEST_F(ReplyTest, RedirectionToControllersFollowsControllerClusters)
{
    // Ties the name west to a uuid, against which the identity in a daemon's greeting can be
    // checked.
    add_cluster(WEST, "west", nullptr, nullptr);
    std::string a1 = httpctest::private_loopback();
    std::string a2 = httpctest::private_loopback();
    // Greets with the registered uuid and so counts as the controller; the daemon after it greets
    // with a different one.
    FakeDaemon west(a1, 2410, std::string("tul zeb_domain ") + WEST);
    FakeDaemon wrong(a2, 2410, "tul zeb_domain 99999999-aaaa-4bbb-8ccc-000000000009");
    ASSERT_TRUE(west.ok() && wrong.ok());
    west.serve({"HTTP/1.1 200 OK\r\n\r\n{\"QuillonServices\":[{\"Name\":\"svc\"}],\"ErrorMessages\":[{\"Severity\":0,"
                "\"Message\":\"started\",\"MessageId\":1,\"CategoryId\":25}],\"ExitCode\":2}"});
    wrong.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ExitCode\":0}"});
    // Three entries: west at the right daemon, a cluster without any address, and west again at
    // the daemon with the wrong identity. The options and the task context stand beside them and
    // have to be passed on.
    std::string reply = "{\"ControllerClusters\":[{\"Name\":\"west\",\"ClusterAddresses\":[\"" + a1 +
                        "\"],\"ObjectNames\":[\"svc\"]},{\"Name\":\"gone\",\"ObjectNames\":[\"x\"]},"
                        "{\"Name\":\"west\",\"ClusterAddresses\":[\"" +
                        a2 +
                        "\"],\"ObjectNames\":[\"svc2\"]}],\"ControllerOperationOptions\":[\"-force\"],"
                        "\"ControllerTaskContext\":{\"Tag\":\"t1\"}}";
    NVList* r = parse(reply.c_str());
    ASSERT_NE(nullptr, r);
    redirect_to_controller(r, "-online", "QuillonService", "QuillonServices", true);
    west.wait();
    wrong.wait();
    ASSERT_EQ(1u, west.exchanges().size());
    const std::string req = west.exchanges()[0].request;
    // The local side names its own cluster in the greeting as well.
    EXPECT_NE(std::string::npos, west.exchanges()[0].hello.find("zeb_domain " + local_uuid));
    // The operation and type come from the call, the object name, option and tag from the reply.
    // "east" is in neither, so it has to come from the local settings.
    for (const char* part : {"\"-online\"", "\"QuillonService\"", "\"svc\"", "\"-force\"", "\"t1\"", "\"east\""})
        EXPECT_NE(std::string::npos, req.find(part)) << part << " missing from " << req;
    EXPECT_EQ("svc", str(r, "QuillonServices", 0, "Name"));
    EXPECT_EQ(3, get_exit_code(r)) << "the controller's 2, and failed for the controller that could not be asked";
    EXPECT_EQ("started", str(r, "ErrorMessages", 0, "Message"));
    // The second west entry answered with another cluster's identity.
    EXPECT_EQ("Error connecting to remote cluster", str(r, "ErrorMessages", 1, "Message"));
    // One message came from the controller and one from the failed connection; the entry without
    // addresses adds none.
    EXPECT_EQ(2, r->inquire("ErrorMessages", false)->getvlist()->count());
    EXPECT_TRUE(wrong.exchanges()[0].request.empty()) << "no request goes to a daemon that is not the controller";
    delete r;
}

TEST_F(ReplyTest, ControllerThatIsNotTheControllerEither)
{
    std::string a1 = httpctest::private_loopback();
    FakeDaemon d(a1, 2410, "tul zeb_domain 55555555-aaaa-4bbb-8ccc-000000000005");
    // The daemon names yet another controller instead of doing the work. That must not be
    // followed: it counts as a failure, the message names north, and the object sent along is not
    // merged.
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ControllerClusters\":[{\"Name\":\"north\"}],\"QuillonServices\":[{}]}"});
    // This test ties no uuid to the cluster name, and the daemon is asked although its identity
    // matches nothing registered.
    std::string reply =
        "{\"ControllerClusters\":[{\"Name\":\"unregistered\",\"ClusterAddresses\":[\"" + a1 + "\"],\"ObjectNames\":[\"s\"]}]}";
    NVList* r = parse(reply.c_str());
    redirect_to_controller(r, "-offline", "QuillonService", "QuillonServices", true);
    d.wait();
    EXPECT_EQ(1, get_exit_code(r));
    EXPECT_EQ(0, r->inquire("QuillonServices", false)->getvlist()->count());
    EXPECT_NE(std::string::npos, str(r, "ErrorMessages", 0, "Message").find("cluster[north]"));
    delete r;

    // With no controller to ask, the reply's own 0 stands, and a null collection name is accepted.
    NVList* zero = parse("{\"ExitCode\":0,\"ControllerClusters\":[]}");
    redirect_to_controller(zero, "-offline", "QuillonService", nullptr, true);
    EXPECT_EQ(0, get_exit_code(zero));
    delete zero;
}

TEST_F(ReplyTest, ExitCodeOfARedirection)
{
    std::string up = httpctest::private_loopback();
    std::string down = httpctest::private_loopback();  // nothing listens there
    FakeDaemon d(up, 2410, "tul zeb_domain 55555555-aaaa-4bbb-8ccc-000000000005");
    ASSERT_TRUE(d.ok());
    // The expected values agree with and-ing all exit codes, starting from 65535, and then setting
    // bit 1 for a controller without a usable answer. Row three: 6 & 2 & 3 = 2. Row one: 65535 & 2
    // = 2. Row four has no code at all and stays 65535. In the last two rows the codes give 0, and
    // the silent or unreadable controller makes it 1.
    const struct {
        const char* own;                       // the reply's own "ExitCode", or none
        std::vector<std::string> controllers;  // answers from `up`; "" for a controller at `down`
        s32 expected;
    } cases[] = {
        {nullptr, {"{\"ExitCode\":2}"}, 2},
        {"0", {"{\"ExitCode\":2}"}, 0},
        {"6", {"{\"ExitCode\":2}", "{\"ExitCode\":3}"}, 2},
        {nullptr, {"{}"}, 65535},
        {"0", {""}, 1},
        {"0", {"{\"ExitCode\":0}", "not json"}, 1},
    };
    // One daemon serves all rows, so the answers are queued in the order the rows will ask for
    // them. Entries for the address where nothing listens are left out, as they would shift every
    // later answer.
    std::vector<std::string> answers;
    for (const auto& c : cases)
        for (const std::string& a : c.controllers)
            if (!a.empty())
                answers.push_back("HTTP/1.1 200 OK\r\n\r\n" + a);
    d.serve(answers);
    for (const auto& c : cases) {
        std::string entries;
        for (const std::string& a : c.controllers)
            entries += std::string(entries.empty() ? "" : ",") + "{\"Name\":\"c\",\"ClusterAddresses\":[\"" +
                       (a.empty() ? down : up) + "\"],\"ObjectNames\":[\"s\"]}";
        // The member is left out, not set to null, when the row has no exit code of its own.
        std::string reply = "{\"ControllerClusters\":[" + entries + "]" +
                            (c.own != nullptr ? std::string(",\"ExitCode\":") + c.own : std::string()) + "}";
        NVList* r = parse(reply.c_str());
        ASSERT_NE(nullptr, r) << reply;
        redirect_to_controller(r, "-online", "QuillonService", "QuillonServices", false);
        EXPECT_EQ(c.expected, get_exit_code(r)) << reply;
        delete r;
    }
    d.wait();
    // The rows hold seven non-empty answers, and each must have been fetched exactly once.
    EXPECT_EQ(answers.size(), d.exchanges().size());
}

TEST_F(ReplyTest, GlobalClustersAndControllerValues)
{
    std::string a1 = httpctest::private_loopback();
    FakeDaemon d(a1, 2410, "tul zeb_domain 66666666-aaaa-4bbb-8ccc-000000000006");
    // The answers are used up in order across two calls: the first by the redirection just below,
    // the other two by fetch_ctrl_attr_values() further down. The step between them goes to an
    // address without a listener and takes none.
    d.serve({"HTTP/1.1 200 OK\r\n\r\n{\"ServiceGroups\":[{\"Name\":\"g1\",\"State\":4}],\"ExitCode\":1}",
             "HTTP/1.1 200 OK\r\n\r\n{\"ServiceGroups\":[{\"Name\":\"SVC\",\"State\":4,\"Other\":1}]}",
             "HTTP/1.1 200 OK\r\n\r\nnot json"});
    std::string reply = "{\"GLOBAL_CLUSTERS\":[{\"ClusterAddresses\":[\"" + a1 +
                        "\"],\"ObjectNames\":[\"g1\"]}],\"ServiceGroups\":[],\"ExitCode\":0}";
    NVList* r = parse(reply.c_str());
    redirect_to_global_cluster(r, "-state", "ServiceGroup", "ServiceGroups");
    EXPECT_EQ("g1", str(r, "ServiceGroups", 0, "Name"));
    EXPECT_EQ(0, get_exit_code(r)) << "a global cluster's exit code is not merged";
    delete r;

    std::string down = httpctest::private_loopback();
    std::string lost = "{\"GLOBAL_CLUSTERS\":[{\"ClusterAddresses\":[\"" + down +
                       "\"],\"ObjectNames\":[\"g1\"]}],\"ServiceGroups\":[],\"ExitCode\":0}";
    NVList* l = parse(lost.c_str());
    redirect_to_global_cluster(l, "-state", "ServiceGroup", "ServiceGroups");
    EXPECT_EQ("Error connecting to remote cluster", str(l, "ErrorMessages", 0, "Message"));
    EXPECT_EQ(1, get_exit_code(l)) << "a global cluster that gave no reply is no success";
    delete l;

    // Both controller entries lead to the same daemon, so the first gets a usable State and the
    // second gets text that is not JSON. The local svc starts with State 1.
    std::string values = "{\"ControllerAttributes\":[\"State\"],\"ControllerClusters\":[{\"Name\":\"west\","
                         "\"ClusterAddresses\":[\"" +
                         a1 + "\"],\"ObjectNames\":[\"svc\"]},{\"Name\":\"west\",\"ClusterAddresses\":[\"" + a1 +
                         "\"],\"ObjectNames\":[\"svc\"]}],\"ServiceGroups\":[{\"Name\":\"svc\",\"State\":1}],"
                         "\"ExitCode\":0}";
    NVList* v = parse(values.c_str());
    fetch_ctrl_attr_values(v, "ServiceGroup", "ServiceGroups", "Name", nullptr);
    d.wait();
    NVElem* state = v->inquire("ServiceGroups", false)->getvlist()->head()->getnvlist()->inquire("State", false);
    EXPECT_EQ(4, state->gets32()) << "the controller's value, matched without regard to case";
    // Only the attributes listed in ControllerAttributes are copied, although the controller sent
    // another one.
    EXPECT_EQ(nullptr, v->inquire("ServiceGroups", false)->getvlist()->head()->getnvlist()->inquire("Other", false));
    EXPECT_EQ("Failed to get State for svc. Invalid response.", str(v, "ErrorMessages", 0, "Message"));
    EXPECT_EQ(1, get_exit_code(v)) << "values that could not be fetched are no success";
    delete v;

    // With no attributes to fetch, the message list is still created, but it stays empty.
    NVList* empty = parse("{\"ControllerAttributes\":[],\"ControllerClusters\":[{}]}");
    fetch_ctrl_attr_values(empty, "ServiceGroup", "ServiceGroups", "Name", nullptr);
    ASSERT_NE(nullptr, empty->inquire("ErrorMessages", false));
    EXPECT_EQ(0, empty->inquire("ErrorMessages", false)->getvlist()->count());
    delete empty;
}

}  // namespace
