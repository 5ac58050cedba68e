// zebsvc's actions on replies a running daemon does not easily give: SLA
// values of global clusters' groups, unreadable replies, and the question
// answered with yes when controller clusters hold the service. The daemons
// are stand-ins on loopback addresses of their own.
#include "FakeDaemon.h"
#include "HttpcEnv.h"
#include "Log.h"
#include "NVList.h"
#include "TestSupport.h"
#include "VList.h"
#include "ZEBMsgStruct.h"
#include "ZebSvc.h"
#include "CommandLayer.h"

#include <cstdio>
#include <string>
#include <vector>

using httpctest::FakeDaemon;

namespace {

// Calls zebsvc's actions in-process against fake daemons that return scripted replies, then
// compares the return codes, the recorded log lines and the requests the daemons received. A test
// queues its replies with serve(), calls an action, waits for the daemon, and only then reads
// exchanges(). Replies are handed out in order, so the queue must match the sequence of calls. The
// first two tests use no daemon: they build a reply text, parse it and pass it directly to
// add_effective_sla_messages. Output is read through printed(), which sees everything logged since
// the log was last cleared.
const std::string kOk = "HTTP/1.1 200 OK\r\n\r\n";

std::string body(const FakeDaemon::Exchange& x)
{
    size_t at = x.request.find("\r\n\r\n");
    // Skips the four bytes of the blank line that ends the headers. A request without one yields
    // an empty text, so a later search for an option in it fails instead of reading out of range.
    return at == std::string::npos ? "" : x.request.substr(at + 4);
}

// What the program printed: bare pieces as they are, message lines with their number.
std::string printed()
{
    std::string all;
    // Debug lines are left out. Id 0 and 30307 are pieces of one output and get no newline here,
    // while id 30310 with text "x" becomes "[30310] x" and a newline, so the tests can tell
    // messages from plain output.
    for (const zebdouble::LogLine& l : zebdouble::rec().log)
        if (!l.debug && l.id != 40128)  // no business configuration here
            all += l.id == 0 || l.id == 30307 ? l.text : "[" + std::to_string(l.id) + "] " + l.text + "\n";
    return all;
}

// The texts of the reply's messages after the effective SLA values were added.
std::vector<std::string> sla_messages(const std::string& reply_text)
{
    // The message is built over a writable buffer, so the const argument is copied first. The copy
    // is declared before msg and therefore outlives it.
    std::string copy = reply_text;
    ZEBMsgStruct msg(&copy[0], true);
    NVList* reply = msg_to_nvlist(&msg);
    std::vector<std::string> out;
    // The marker keeps a reply that did not parse apart from one that parsed but got no messages,
    // which is an empty vector and a valid expectation below.
    if (reply == nullptr)
        return {"(unreadable)"};
    add_effective_sla_messages("shop", reply);
    NVElem* errors = reply->inquire("ErrorMessages", false);
    // A reply whose "ErrorMessages" is absent or not a list gives a null start, so the loop does
    // not run and the result is empty.
    for (VElem* e = errors != nullptr && errors->vtype() == VTYPE_VLIST ? errors->getvlist()->head() : nullptr;
         e != nullptr; e = e->next()) {
        NVList* m = e->getnvlist();
        out.push_back(std::to_string(m->inquire("MessageId", false)->gets32()) + " " +
                      m->inquire("Message", false)->getstr());
    }
    delete reply;
    return out;
}

// Builds a reply with one group per entry of recovery. Both vectors need the same length, because
// startup is read with recovery's index. An empty string leaves the attribute out: groups({"4",
// ""}, {"", "9 sec"}) gives c:g0 only a recovery point and c:g1 only a startup time.
std::string groups(const std::vector<std::string>& recovery, const std::vector<std::string>& startup,
                   bool with_errors = true)
{
    std::string g;
    for (size_t i = 0; i < recovery.size(); ++i) {
        g += std::string(i ? ", " : "") + "{\"Name\" : \"c:g" + std::to_string(i) + "\", \"SLAINFO\" : [{";
        if (!recovery[i].empty())
            g += "\"AppRecoveryPoint\" : \"" + recovery[i] + "\"";
        // The comma is written only when a recovery point stands before it; otherwise the object
        // would open with a comma and the reply would not be valid JSON.
        if (!startup[i].empty())
            g += std::string(recovery[i].empty() ? "" : ", ") + "\"StartupTime\" : \"" + startup[i] + "\"";
        g += "}]}";
    }
    return "{\"ServiceGroups\" : [" + g + "]" + (with_errors ? ", \"ErrorMessages\" : []" : "") + "}";
}

class ZebsvcReplyTest : public httpctest::HttpcTest {
protected:
    void SetUp() override
    {
        // The base fixture is set up first, and the lines below then add this test's own address
        // and uuid to the shared record.
        httpctest::HttpcTest::SetUp();
        // Error lines take the same route as ordinary ones, so printed() and log_count() see both.
        _unified_logerr_function__ = _unified_log_function__;
        addr = httpctest::private_loopback();
        zebdouble::rec().local_cluster_address = addr;
        zebdouble::rec().local_cluster_uuid = local_uuid;
    }
    std::string addr;
    // The second daemon identifies itself with this uuid, and the first daemon's replies name it
    // as "ClusterUUID", so the two must stay the same.
    const std::string remote_uuid = "22222222-aaaa-4bbb-8ccc-000000000002";
};

// Recovery points are not compared by size: the first one other than "N/A" stands, so "10" before
// "9" gives 10 and "9" before "10" gives 9. "N/A" is reported only when nothing else is there.
// Startup times are added up, 120 + 30 = 150.
TEST_F(ZebsvcReplyTest, EffectiveSlaValues)
{
    const std::string rp = "30310 Effective Recovery Point for the quillon service shop = ";
    const std::string st = "30309 Effective Service StartUpTime for the quillon service shop = ";
    // Only a word made wholly of digits counts as a startup time, wherever it stands: "sec 7"
    // gives 7, while "x12 sec" and "12x" add nothing. If no number is found there is no message at
    // all. A number too large for 32 bits comes out as 4294967295. The last case has list entries
    // that are not objects, and these must be passed over without a message.
    struct Case {
        std::string reply;
        std::vector<std::string> messages;
    } const cases[] = {
        {groups({"N/A", "10", "9"}, {"", "", ""}), {rp + "10"}},
        {groups({"N/A", "9", "10"}, {"", "", ""}), {rp + "9"}},
        {groups({"5", "N/A"}, {"", ""}), {rp + "5"}},
        {groups({"N/A"}, {""}), {rp + "N/A"}},
        {groups({"", ""}, {"120 sec", "30 sec"}), {st + "150 secs"}},
        {groups({"", "", ""}, {"sec 7", "x12 sec", "12x"}), {st + "7 secs"}},
        {groups({"", ""}, {"abc", ""}), {}},
        {groups({"4", ""}, {"", "99999999999999999999 sec"}), {rp + "4", st + "4294967295 secs"}},
        {groups({"4"}, {"10 sec"}, false), {}},
        {"{\"ServiceGroups\" : [5, {\"SLAINFO\" : []}, {\"SLAINFO\" : [3, {\"AppRecoveryPoint\" : \"1\"}]}], "
         "\"ErrorMessages\" : []}",
         {}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.messages, sla_messages(c.reply)) << c.reply;
}

// The service and the value are the messages' arguments, not the sentence.
TEST_F(ZebsvcReplyTest, EffectiveSlaMessagesCarryServiceAndValue)
{
    std::string text = groups({"N/A", "7"}, {"120 sec", "30 sec"});
    ZEBMsgStruct msg(&text[0], true);
    NVList* reply = msg_to_nvlist(&msg);
    ASSERT_NE(nullptr, reply);
    add_effective_sla_messages("shop", reply);
    std::vector<std::vector<std::string>> args;
    NVElem* errors = reply->inquire("ErrorMessages", false);
    // No null check is needed on errors, since groups() writes an "ErrorMessages" list unless told
    // otherwise.
    for (VElem* e = errors->getvlist()->head(); e != nullptr; e = e->next()) {
        // A message without "Arguments" adds an empty inner list, so the comparison at the end
        // shows which message lacked them.
        NVElem* a = e->getnvlist()->inquire("Arguments", false);
        std::vector<std::string> these;
        for (VElem* v = a != nullptr ? a->getvlist()->head() : nullptr; v != nullptr; v = v->next())
            these.push_back(v->getstr());
        args.push_back(these);
    }
    delete reply;
    // The recovery message comes before the startup one. The startup argument is the bare sum 120
    // + 30 = 150, without the "secs" of the sentence.
    EXPECT_EQ((std::vector<std::vector<std::string>>{{"shop", "7"}, {"shop", "150"}}), args);
}

// The local daemon only says which cluster holds the service. The action takes that cluster's
// address from the reply, asks it for the groups' values, and builds both the table and the
// effective values from the second answer.
TEST_F(ZebsvcReplyTest, ShowslaAsksTheGlobalClustersAndAlwaysSucceeds)
{
    std::string global_addr = httpctest::private_loopback();
    // Both daemons use port 2410, so they can run side by side only on different addresses.
    FakeDaemon local(addr, 2410, "tul zeb_domain " + local_uuid);
    FakeDaemon global(global_addr, 2410, "tul zeb_domain " + remote_uuid);
    ASSERT_TRUE(local.ok() && global.ok());
    // There are no groups in this reply, so every value in the table must come from the global
    // cluster. The exit code 3 is there to show that it does not become the action's result.
    const std::string local_reply =
        kOk + "{\"GLOBAL_CLUSTERS\" : [{\"Name\" : \"far\", \"ClusterUUID\" : \"" + remote_uuid +
        "\", \"ClusterAddresses\" : [\"" + global_addr + "\"], \"ObjectNames\" : [\"shop\"]}], "
        "\"ServiceGroups\" : [], \"ErrorMessages\" : [], \"ExitCode\" : 3}";
    const std::string global_reply =
        kOk + "{\"ServiceGroups\" : [{\"Name\" : \"far:app\", \"SLAINFO\" : [{\"AppRecoveryPoint\" : \"5\", "
              "\"StartupTime\" : \"20 sec\", \"Host\" : [\"h1\", \"h2\"]}]}], \"ErrorMessages\" : []}";
    // One reply for the table run and one for the -json run.
    local.serve({local_reply, local_reply});
    global.serve({global_reply, global_reply});
    EXPECT_EQ(0, zebsvc_showsla("shop", nullptr, "-showsla"));
    std::string table = printed();
    // No name column; the second host on a filler row.
    EXPECT_EQ(0u, table.find("AppRecoveryPoint StartupTime Host        \n"
                             "5                20 sec      h1          \n"
                             "                             h2          \n"))
        << table;
    EXPECT_NE(std::string::npos, table.find("[30310] Effective Recovery Point for the quillon service shop = 5\n"))
        << table;
    EXPECT_NE(std::string::npos,
              table.find("[30309] Effective Service StartUpTime for the quillon service shop = 20 secs\n"))
        << table;

    // Without this the JSON checks would find the table still at the start of printed().
    zebdouble::rec().log.clear();
    EXPECT_EQ(0, zebsvc_showsla("shop", "-json", "-showsla"));
    local.wait();
    global.wait();
    std::string json = printed();
    // The local reply is the frame of the JSON output: it comes first and keeps its "ExitCode" of
    // 3 at the end, while the global cluster's group values and the effective-value messages
    // appear inside it.
    EXPECT_EQ(0u, json.find("{\"GLOBAL_CLUSTERS\" : [")) << json;
    EXPECT_NE(std::string::npos, json.find("\"ExitCode\" : 3}\n")) << json;
    EXPECT_NE(std::string::npos, json.find("\"AppRecoveryPoint\" : \"5\"")) << json;
    EXPECT_NE(std::string::npos, json.find("Effective Recovery Point for the quillon service shop = 5")) << json;
    EXPECT_EQ('\n', json.back());

    ASSERT_EQ(2u, local.exchanges().size());
    std::string first = body(local.exchanges()[0]);
    // The two requests differ: the local one looks up global clusters for an object of type
    // "QuillonService", the remote one asks "-showsla" for a "ServiceGroup".
    EXPECT_NE(std::string::npos, first.find("\"-globalclus\"")) << first;
    EXPECT_NE(std::string::npos, first.find("\"QuillonService\"")) << first;
    ASSERT_EQ(2u, global.exchanges().size());
    std::string second = body(global.exchanges()[0]);
    EXPECT_NE(std::string::npos, second.find("\"-showsla\"")) << second;
    EXPECT_NE(std::string::npos, second.find("\"ServiceGroup\"")) << second;
}

// The displays fail on a reply they cannot read; -showsla, -dump and -send
// give 0 whatever the reply says.
TEST_F(ZebsvcReplyTest, UnreadableReplies)
{
    {
        FakeDaemon d(addr, 2410, "tul zeb_domain " + local_uuid);
        ASSERT_TRUE(d.ok());
        // The printf directives show that the text is never used as a format: it must come out
        // unchanged.
        const std::string junk = kOk + "not a reply %s%n";
        const std::string no_code = kOk + "{\"QuillonServices\" : [], \"ErrorMessages\" : []}";
        // One reply per call, in this order: display, state, showsla twice, showplan, dump and
        // send take the seven junk replies, then grpdep and flush take the two without an exit
        // code. Adding or moving a call below means changing this list too.
        d.serve({junk, junk, junk, junk, junk, junk, junk, no_code, no_code});
        EXPECT_EQ(1, display_svc(nullptr, nullptr));
        EXPECT_EQ(1, state_svc(nullptr));
        EXPECT_EQ(0, zebsvc_showsla("shop", nullptr, "-showsla"));
        zebdouble::rec().log.clear();
        EXPECT_EQ(0, zebsvc_showsla("shop", "-json", "-showsla"));
        // With -json an unreadable reply is replaced by an empty object, so the output still
        // parses as JSON.
        EXPECT_EQ("{}\n", printed());
        zebdouble::rec().log.clear();
        // Unlike -showsla, this prints the reply as it came and still fails.
        EXPECT_EQ(1, zebsvc_showplan("shop", "-json", "-showplan"));
        EXPECT_EQ("not a reply %s%n\n", printed()) << "printed as received";
        // The unary plus turns each lambda into a plain function pointer; without it the two would
        // have different types and could not share one initializer list.
        for (int (*raw)(const std::string&) :
             {+[](const std::string&) { return dump_svc(nullptr, nullptr); },
              +[](const std::string& a) { return send_svc("{\"OperationType\" : \"-state\"}", a.c_str()); }}) {
            zebdouble::rec().log.clear();
            EXPECT_EQ(0, raw(addr)) << "the reply is not parsed";
            EXPECT_EQ("not a reply %s%n\n", printed());
        }
        EXPECT_EQ(1, grpdep_svc(nullptr)) << "no \"ExitCode\"";
        EXPECT_EQ(1, flush_svc("shop", nullptr, "-flush"));
        d.wait();
    }
    // Nothing to answer: the message and 1.
    zebdouble::rec().log.clear();
    // The fake daemon was destroyed with the block above, so nothing listens on the address any
    // more.
    EXPECT_EQ(1, vminfo_svc(nullptr, nullptr));
    EXPECT_EQ(1u, zebdouble::log_count(30302));
}

// The local daemon redirects the start to a controller cluster, which first refuses with exit code
// 3. After a yes on standard input the same controller is asked once more with "-ignore" added,
// and that second reply decides the result.
TEST_F(ZebsvcReplyTest, YesAsksTheControllersAgainIgnoringUnreachableTiers)
{
    std::string ctrl_addr = httpctest::private_loopback();
    FakeDaemon local(addr, 2410, "tul zeb_domain " + local_uuid);
    FakeDaemon ctrl(ctrl_addr, 2410, "tul zeb_domain " + remote_uuid);
    ASSERT_TRUE(local.ok() && ctrl.ok());
    local.serve({kOk + "{\"ControllerClusters\" : [{\"Name\" : \"west\", \"ClusterUUID\" : \"" + remote_uuid +
                 "\", \"ClusterAddresses\" : [\"" + ctrl_addr + "\"], \"ObjectNames\" : [\"shop\"]}], "
                 "\"ControllerOperationOptions\" : [\"-donot-redirect\"], \"ControllerTaskContext\" : {\"Tag\" : "
                 "\"t1\"}, \"ErrorMessages\" : []}"});
    ctrl.serve({kOk + "{\"ErrorMessages\" : [{\"Severity\" : 1, \"Message\" : \"unreachable: east\", \"Errno\" : 0, "
                      "\"MessageId\" : 40609, \"CategoryId\" : 25}], \"ExitCode\" : 3}",
                kOk + "{\"ErrorMessages\" : [{\"Severity\" : 0, \"Message\" : \"started\", \"Errno\" : 0, "
                      "\"MessageId\" : 40288, \"CategoryId\" : 25}], \"ExitCode\" : 0}"});
    // The answer is read from standard input, so a file takes its place. "maybe" is not accepted
    // as an answer, and the following "y" is.
    zebtest::TempDir dir("zebsvc-answer");
    ASSERT_TRUE(zebtest::writeFile(dir.file("in"), "maybe\ny\n"));
    ASSERT_NE(nullptr, std::freopen(dir.file("in").c_str(), "r", stdin));
    char tag[] = "t1";
    // The result is kept and checked only after standard input has been pointed elsewhere, so a
    // failed check cannot leave the answer file attached for later tests.
    int rc = start_stop_svc("shop", nullptr, "-start", 0, tag);
    std::freopen("/dev/null", "r", stdin);
    EXPECT_EQ(0, rc);
    local.wait();
    ctrl.wait();
    ASSERT_EQ(1u, local.exchanges().size()) << "the local daemon is not asked again";
    ASSERT_EQ(2u, ctrl.exchanges().size());
    std::string first = body(ctrl.exchanges()[0]);
    std::string again = body(ctrl.exchanges()[1]);
    // The first request must not carry "-ignore": unreachable tiers are skipped only after the
    // user has agreed.
    EXPECT_EQ(std::string::npos, first.find("\"-ignore\"")) << first;
    EXPECT_NE(std::string::npos, again.find("\"-donot-redirect\"")) << again;
    EXPECT_NE(std::string::npos, again.find("\"-ignore\"")) << again;
    EXPECT_NE(std::string::npos, again.find("\"t1\"")) << "the task context goes along: " << again;
    std::string out = printed();
    // Both replies' messages are printed, the refusal as well as the later success, though only
    // the second sets the return code.
    EXPECT_NE(std::string::npos, out.find("[40609] unreachable: east\n")) << out;
    EXPECT_NE(std::string::npos, out.find("[40288] started\n")) << out;
}

}  // namespace
