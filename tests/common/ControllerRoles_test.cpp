// Controller roles after a configuration load and the controller queries
// that settle the controller, with the recording transport and the job
// scheduler on the test clock.
#include <string>
#include <vector>

#include "BizFixture.h"
#include "ControllerHB.h"
#include "HTTPTransport.h"
#include "OperationSource.h"

using namespace biztest;

namespace {

// Three clusters; which one is local is set per test. S names east as
// preferred and west as backup controller and has a group on each cluster.
class ControllerRolesTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
        s = resilient("S", {"east", "west"});
    }

    QuillonService* resilient(const char* name, const std::vector<std::string>& list)
    {
        QuillonService* qs = service(name, nullptr);
        zebdouble::set_controller_list(qs, list);
        EXPECT_TRUE(qs->set_controller_from_list());  // a first load: the preferred, changed
        for (Cluster* c : {east, west, north})
            group(c, (std::string("g_") + name).c_str(), qs, SERVICE_GROUP_STATE_ONLINE);
        return qs;
    }

    // target uuid -> the services its pending query names.
    static std::vector<std::pair<std::string, std::vector<std::string>>> pending()
    {
        std::vector<std::pair<std::string, std::vector<std::string>>> out;
        NVList* list = QuillonService::controllers_list;
        for (NVElem* e = list != nullptr ? list->head() : nullptr; e != nullptr; e = e->next()) {
            std::vector<std::string> names;
            NVList* on = static_cast<ZEBOperation*>(e->getobject())->get_object_names();
            for (NVElem* n = on != nullptr ? on->head() : nullptr; n != nullptr; n = n->next())
                names.push_back(n->name());
            out.push_back({e->name(), names});
        }
        return out;
    }

    static ControllerHB* job(const char* name)
    {
        return dynamic_cast<ControllerHB*>(ZEBTaskScheduler::find_task(name));
    }

    std::string handle(const std::string& text, const char* from_uuid)
    {
        Parsed p = parse_object(text);
        ZEBOperation* op = p.object() != nullptr ? ZEBOperation::create_from_JSON_data(p.object()) : nullptr;
        EXPECT_NE(nullptr, op) << text;
        char* reply = Cluster::process_operation(op, true, OperationSource{from_uuid, false});
        delete op;
        return take_text(reply);
    }

    std::vector<zebdouble::Post> posts_of(const char* type)
    {
        std::vector<zebdouble::Post> out;
        for (const auto& p : zebdouble::rec().posts)
            if (p.text.find(std::string("\"OperationType\" : \"") + type + "\"") != std::string::npos)
                out.push_back(p);
        return out;
    }

    Cluster *east = nullptr, *west = nullptr, *north = nullptr;
    QuillonService* s = nullptr;
};

typedef std::vector<std::pair<std::string, std::vector<std::string>>> Pending;

}  // namespace

TEST_F(ControllerRolesTest, EachPositionQueriesTheOtherCandidates)
{
    struct Case {
        const char* local;
        Pending queries;
        bool query_timeout;  // the preferred controller waits for the backup's answer
    } cases[] = {
        {"east", {{"u-west", {"S"}}}, true},
        {"west", {{"u-east", {"S"}}}, false},
        {"north", {{"u-east", {"S"}}, {"u-west", {"S"}}}, false},
    };
    for (const Case& c : cases) {
        ZEBTaskScheduler::destroy();
        zebdouble::rec().local_cluster = c.local;
        s->set_build_state(ZEB_RUNNING);
        EXPECT_TRUE(QuillonService::compute_local_cluster_role()) << c.local;
        EXPECT_EQ(c.queries, pending()) << c.local;
        EXPECT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state()) << c.local;
        EXPECT_NE(nullptr, job("QUERY_TO_CONTROLLER_LIST")) << c.local;
        EXPECT_EQ(c.query_timeout, job("QUERY_FROM_STANDBY:west") != nullptr) << c.local;
        EXPECT_EQ(nullptr, job("QUERY_FROM_STANDBY:east")) << c.local;
    }
    std::string log = zebdouble::all_log_text();
    EXPECT_NE(std::string::npos, log.find("Cluster 'east'is the Preferred Controller for the Quillon Service 'S'."));
    EXPECT_NE(std::string::npos, log.find("Cluster 'west'is the Backup Controller for the Quillon Service 'S'."));
    EXPECT_NE(std::string::npos, log.find("Cluster 'north'is a Communicator for the Quillon Service 'S'."));
}

TEST_F(ControllerRolesTest, ServicesWithTheSameCandidatesShareOneQueryPerTarget)
{
    resilient("T", {"east", "west"});
    zebdouble::rec().local_cluster = "north";
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    EXPECT_EQ((Pending{{"u-east", {"S", "T"}}, {"u-west", {"S", "T"}}}), pending());
}

TEST_F(ControllerRolesTest, ServicesWithoutResiliencyRunAtOnce)
{
    zebdouble::set_controller_list(s, {"east", "east"});  // the same name twice: no list
    QuillonService* off = service("Off", "east");
    set_s32_attribute(off, "DisableControllerResiliency", 1);
    group(east, "g_off", off, SERVICE_GROUP_STATE_ONLINE);
    QuillonService* single = service("Single", "east");
    group(east, "g_single", single, SERVICE_GROUP_STATE_ONLINE);
    zebdouble::rec().local_cluster = "east";
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    for (QuillonService* qs : {s, off, single})
        EXPECT_EQ(ZEB_RUNNING, qs->get_build_state()) << qs->name();
    EXPECT_EQ(2u, zebdouble::log_count(40279));
    EXPECT_EQ(1u, zebdouble::log_count(40608));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Controller Resiliency feature is disabled for quillon "
                                                                "service 'Off'."));
    EXPECT_EQ(nullptr, QuillonService::controllers_list);
    EXPECT_EQ(nullptr, job("QUERY_TO_CONTROLLER_LIST"));
    NVList rt(false, false);
    s->collect_rt_attrs(&rt);
    EXPECT_EQ(nullptr, rt.inquire("ControllersList", false));
}

TEST_F(ControllerRolesTest, UnchangedControllerKeepsItsBuildStateAndAsksNobody)
{
    EXPECT_TRUE(s->set_controller_from_list());  // a reload naming the same controller
    EXPECT_FALSE(s->has_controller_changed());
    s->set_build_state(ZEB_RUNNING);
    zebdouble::rec().local_cluster = "north";
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    EXPECT_EQ(ZEB_RUNNING, s->get_build_state());
    EXPECT_EQ(nullptr, QuillonService::controllers_list);
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Controller has not changed for quillon service 'S'"));
}

TEST_F(ControllerRolesTest, ReloadBeforeTheQueryWentOutQueuesItAgain)
{
    // The first load queued west's query; a reload naming the same
    // controller comes before east has an address. The query is the one
    // sign east gets that west's daemon started anew, and S is still
    // waiting for the answer.
    zebdouble::rec().local_cluster = "west";
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    ASSERT_EQ((Pending{{"u-east", {"S"}}}), pending());
    EXPECT_TRUE(s->set_controller_from_list());
    ASSERT_FALSE(s->has_controller_changed());
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    EXPECT_EQ((Pending{{"u-east", {"S"}}}), pending());
    EXPECT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state());
    east->set_lastworking_ipaddr("192.0.2.1");
    clear_records();
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(1u, posts_of("-controller-query").size());
    EXPECT_EQ("u-east", posts_of("-controller-query")[0].cluster_uuid);
}

TEST_F(ControllerRolesTest, WithoutALocalClusterNothingChanges)
{
    zebdouble::rec().local_cluster = "nowhere";
    EXPECT_FALSE(QuillonService::compute_local_cluster_role());
    EXPECT_EQ(nullptr, QuillonService::controllers_list);
    EXPECT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state());  // as created, untouched
}

// A query is sent once: it waits for its target's address, and a post the
// target did not take in (not listening yet) goes out again; once taken it is
// never repeated, whatever its service's state.
TEST_F(ControllerRolesTest, QueriesWaitForAnAddressAndStayQueuedUntilTheirTargetTakesThem)
{
    zebdouble::rec().local_cluster = "north";
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    west->set_lastworking_ipaddr("192.0.2.7");
    clear_records();
    zebdouble::rec().delivery = HTTPTransport::DELIVERY_PENDING;

    ZEBTaskScheduler::schedule_tasks();  // due at the first pass
    ASSERT_EQ(1u, posts_of("-controller-query").size());
    EXPECT_EQ("u-west", posts_of("-controller-query")[0].cluster_uuid);
    EXPECT_TRUE(posts_of("-controller-query")[0].verbose);
    EXPECT_EQ((Pending{{"u-east", {"S"}}, {"u-west", {"S"}}}), pending());
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Cluster 'u-east' is not yet discovered."));

    clock.advance(5);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, posts_of("-controller-query").size()) << "still on its way";

    // West was not listening: the query goes out again.
    zebdouble::rec().delivery = HTTPTransport::DELIVERY_FAILED;
    clock.advance(4);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(1u, posts_of("-controller-query").size()) << "the job runs every 5 s";
    clock.advance(1);
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(2u, posts_of("-controller-query").size());
    EXPECT_EQ(posts_of("-controller-query")[0].text, posts_of("-controller-query")[1].text);

    // West takes it; east has an address now and takes its own at once.
    zebdouble::rec().delivery = HTTPTransport::DELIVERY_TAKEN;
    east->set_lastworking_ipaddr("192.0.2.1");
    clock.advance(5);
    ZEBTaskScheduler::schedule_tasks();
    std::vector<zebdouble::Post> sent = posts_of("-controller-query");
    ASSERT_EQ(3u, sent.size());
    EXPECT_EQ("u-east", sent[2].cluster_uuid);
    EXPECT_NE(std::string::npos, sent[2].text.find("\"ObjectNames\" : [\"S\"]"));
    EXPECT_EQ((Pending{{"u-east", {"S"}}}), pending()) << "west's is done";
    EXPECT_FALSE(job("QUERY_TO_CONTROLLER_LIST")->complete());

    // Both taken, S not settled yet (no answer came): asked no more.
    ASSERT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state());
    clock.advance(5);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_TRUE(pending().empty());
    ASSERT_NE(nullptr, job("QUERY_TO_CONTROLLER_LIST"));
    EXPECT_TRUE(job("QUERY_TO_CONTROLLER_LIST")->complete());
    for (int i = 0; i < 3; ++i) {
        clock.advance(5);
        ZEBTaskScheduler::schedule_tasks();
    }
    EXPECT_EQ(nullptr, job("QUERY_TO_CONTROLLER_LIST"));
    EXPECT_EQ(3u, posts_of("-controller-query").size());
    EXPECT_EQ(0, zebdouble::rec().followed_open) << "every post handed back to the queue";
}

TEST_F(ControllerRolesTest, ReloadLetsGoOfThePostsOfTheQueriesItDiscards)
{
    zebdouble::rec().local_cluster = "west";
    east->set_lastworking_ipaddr("192.0.2.1");
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    zebdouble::rec().delivery = HTTPTransport::DELIVERY_PENDING;
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(1u, posts_of("-controller-query").size());
    ASSERT_EQ(1, zebdouble::rec().followed_open);

    // A reload queues the query anew: the old post is given up, the new
    // query goes out.
    s->set_controller_cluster("north");
    ASSERT_TRUE(s->set_controller_from_list());
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    EXPECT_EQ(0, zebdouble::rec().followed_open);
    clock.advance(5);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(2u, posts_of("-controller-query").size());
    EXPECT_EQ(1, zebdouble::rec().followed_open);
    QuillonService::forget_query_posts();
    EXPECT_EQ(0, zebdouble::rec().followed_open);
}

TEST_F(ControllerRolesTest, QueryToAClusterThatLeftTheRegistryIsDropped)
{
    zebdouble::rec().local_cluster = "west";
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    Cluster* gone = cluster("u-gone", "gone");
    gone->set_lastworking_ipaddr("192.0.2.9");
    gone->query_zeb_controller("S", QuillonService::controllers_list);
    Cluster::remove(gone);
    ASSERT_EQ((Pending{{"u-east", {"S"}}, {"u-gone", {"S"}}}), pending());
    clear_records();
    QuillonService::query_controllers();
    EXPECT_EQ(1u, zebdouble::log_count(40284));
    EXPECT_NE(std::string::npos, zebdouble::all_log_text().find("Unknown cluster 'u-gone' found."));
    EXPECT_TRUE(zebdouble::rec().posts.empty()) << "east has no address yet";
    EXPECT_EQ((Pending{{"u-east", {"S"}}}), pending());
    EXPECT_FALSE(job("QUERY_TO_CONTROLLER_LIST")->complete());
}

TEST_F(ControllerRolesTest, QueryJobEndedButNotYetSweptIsTakenUpAgain)
{
    // A reload can queue new queries between the run that emptied the list
    // and the pass that would delete the ended job.
    zebdouble::rec().local_cluster = "west";
    east->set_lastworking_ipaddr("192.0.2.1");
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(1u, posts_of("-controller-query").size());
    clock.advance(5);  // east took the query in
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(1u, posts_of("-controller-query").size());
    ASSERT_TRUE(job("QUERY_TO_CONTROLLER_LIST")->complete());

    zebdouble::set_controller_list(s, {"east", "west"});
    s->set_controller_cluster("north");
    ASSERT_TRUE(s->set_controller_from_list());  // the reload moved the controller back
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    clock.advance(5);
    ZEBTaskScheduler::schedule_tasks();
    EXPECT_EQ(2u, posts_of("-controller-query").size()) << "the new query went out";
}

TEST_F(ControllerRolesTest, QueryExchangeSettlesTheBackupsController)
{
    // west (backup) asks east; east's daemon answers with its view; west adopts it.
    zebdouble::rec().local_cluster = "west";
    east->set_lastworking_ipaddr("192.0.2.1");
    ASSERT_TRUE(QuillonService::compute_local_cluster_role());
    ASSERT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state());
    ZEBTaskScheduler::schedule_tasks();
    ASSERT_EQ(1u, posts_of("-controller-query").size());
    const std::string query = posts_of("-controller-query")[0].text;

    zebdouble::rec().local_cluster = "east";
    clear_records();
    handle(query, "u-west");
    ASSERT_EQ(1u, posts_of("-controller-response").size());
    EXPECT_EQ("u-west", posts_of("-controller-response")[0].cluster_uuid);
    const std::string response = posts_of("-controller-response")[0].text;

    zebdouble::rec().local_cluster = "west";
    s->set_controller_cluster("west");  // west's own guess until the answer comes
    handle(response, "u-north");        // claims to be east, sent by north: dropped
    EXPECT_EQ(ZEB_DISCOVERING_CONTROLLER, s->get_build_state());
    EXPECT_STREQ("west", s->get_controller_cluster());
    EXPECT_EQ(1u, zebdouble::log_count(40995));

    handle(response, "u-east");
    EXPECT_EQ(ZEB_RUNNING, s->get_build_state());
    EXPECT_STREQ("east", s->get_controller_cluster());
}
