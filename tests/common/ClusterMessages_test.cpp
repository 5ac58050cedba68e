/*
 * Checks the text and the destination of the messages clusters exchange about reachability and
 * about which cluster controls a service. The senders post at once, the controller query gathers
 * services in a pending list, and the controller response is only returned as text. Expected texts
 * come from one shared envelope helper, so a change to the common header needs changing there
 * only.
 */
#include <string>

#include "BizFixture.h"
#include "ZEBOperation.h"

using namespace biztest;

namespace {

class ClusterMessagesTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        north = cluster("u-north", "north");
    }
    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Cluster* north = nullptr;
};

// The argument `rest` goes in unchanged before the closing brace, so a caller brings its own
// leading comma and line break, or passes "" when the message has no further members.
std::string envelope(const char* op_type, const std::string& rest)
{
    return std::string("{\"OperationType\" : \"") + op_type +
           "\",\n\"ObjectType\" : \"Cluster\",\n\"IsOperationList\" : 0,\n\"SourceCluster\" : \"east\",\n"
           "\"SourceSystem\" : \"node1\",\n\"SourceMajorVersion\" : 393218,\n\"SourceMaintVersion\" : 0" +
           rest + "}";
}

}  // namespace

TEST_F(ClusterMessagesTest, SendersPostOneEnvelopeEach)
{
    west->send_reachability_query("S");
    west->send_reachability_response();
    north->notify_controller_change("S");
    north->send_controller_notification_response("T");
    const auto& posts = zebdouble::rec().posts;
    // Must stop the test on failure, because the loop below indexes four posts.
    ASSERT_EQ(4u, posts.size());
    struct Expect {
        const char* uuid;
        std::string text;
        bool verbose;
    } expected[] = {
        {"u-west", envelope("-cluster-reachability-query", ",\n\"ObjectNames\" : [\"S\"]"), true},
        {"u-west", envelope("-cluster-reachability-response", ""), true},
        {"u-north", envelope("-controller-notification", ",\n\"ObjectNames\" : [\"S\"]"), false},
        {"u-north", envelope("-controller-notification-response", ",\n\"ObjectNames\" : [\"T\"]"), true},
    };
    for (size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(expected[i].uuid, posts[i].cluster_uuid) << i;
        EXPECT_EQ(expected[i].text, posts[i].text) << i;
        EXPECT_EQ(expected[i].verbose, posts[i].verbose) << i;
        EXPECT_FALSE(posts[i].has_address) << i;
        EXPECT_EQ(1, posts[i].protocol) << i;
    }
}

TEST_F(ClusterMessagesTest, PendingQueriesGatherServicesPerCluster)
{
    // Handing over a list makes the query collect instead of post. West is asked about two
    // services and north about one, yet the list holds two entries, one operation per cluster, in
    // the order the clusters were first asked.
    NVList pending(false, false);
    west->query_zeb_controller("S1", &pending);
    north->query_zeb_controller("S1", &pending);
    west->query_zeb_controller("S2", &pending);
    ASSERT_EQ(2, pending.count());
    EXPECT_STREQ("u-west", pending.head()->name());
    EXPECT_STREQ("u-north", pending.tail()->name());
    ZEBOperation* to_west = static_cast<ZEBOperation*>(pending.head()->getobject());
    // S2 was added to the operation that S1 had started, so both names travel in one message.
    EXPECT_EQ(envelope("-controller-query", ",\n\"ObjectNames\" : [\"S1\",\n\"S2\"]"), take_text(to_west->to_JSON()));
    EXPECT_TRUE(zebdouble::rec().posts.empty());
}

TEST_F(ClusterMessagesTest, ControllerResponseNamesKnownServicesOnly)
{
    service("S1", "east");
    service("S2", "west");
    service("S3", nullptr);  // no controller yet: left out
    NVList names(false, true);
    // X was never created and S3 has no controller. The answer keeps the order of the request for
    // the remaining two, S1 before S2.
    for (const char* n : {"S1", "X", "S3", "S2"})
        names.append(n, nullptr, true);
    std::string text = take_text(Cluster::get_controllers(&names));
    EXPECT_EQ(envelope("-controller-response",
                       ",\n\"Objects\" : [{\"ObjectName\" : \"S1\",\n\"Attributes\" : [{\"AttributeName\" : "
                       "\"ControllerCluster\",\n\"Value\" : \"east\"}]}, {\"ObjectName\" : \"S2\",\n\"Attributes\" : "
                       "[{\"AttributeName\" : \"ControllerCluster\",\n\"Value\" : \"west\"}]}]"),
              text);
    EXPECT_EQ(1u, zebdouble::log_count(40318));

    NVList unknown(false, true);
    unknown.append("X", nullptr, true);
    // When no requested service can be answered there is no response at all, not one with an empty
    // object list; a null list ends the same way.
    EXPECT_EQ("<none>", take_text(Cluster::get_controllers(&unknown)));
    EXPECT_EQ("<none>", take_text(Cluster::get_controllers(nullptr)));
    EXPECT_EQ(1u, zebdouble::log_count(40317));
}
