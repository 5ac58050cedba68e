// Operations that carry many object names: one peer message must cost time
// in proportion to its size, and a repeated name counts once, first form
// first.
#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "BizFixture.h"
#include "OperationSource.h"

using namespace biztest;

namespace {

class ManyObjectNamesTest : public BizTest {
protected:
    void SetUp() override
    {
        BizTest::SetUp();
        east = cluster("u-east", "east");
        west = cluster("u-west", "west");
        QuillonService* svc = service("S", "east");
        group(east, "ge", svc, SERVICE_GROUP_STATE_ONLINE);
        group(west, "gw", svc, SERVICE_GROUP_STATE_OFFLINE);
        clear_records();
    }

    ZEBOperation* operation(const std::string& request)
    {
        parsed = parse_object(request);
        ZEBOperation* op = parsed.object() != nullptr ? ZEBOperation::create_from_JSON_data(parsed.object()) : nullptr;
        EXPECT_NE(nullptr, op) << request.substr(0, 200);
        return op;
    }

    std::string handle(const std::string& request)
    {
        ZEBOperation* op = operation(request);
        const char* reply = ServiceGroup::process_operation(op, true, OperationSource{"u-west", false});
        delete op;
        return take_text(const_cast<char*>(reply));
    }

    // Parsing, the operation, the view and its rendering (a view this large
    // passes the reply buffer's bound, so no text comes back).
    double seconds_to_handle(const std::string& request)
    {
        auto start = std::chrono::steady_clock::now();
        handle(request);
        std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        return took.count();
    }

    Cluster* east = nullptr;
    Cluster* west = nullptr;
    Parsed parsed;
};

// A request naming n groups; every name is unknown but the first two.
std::string names_request(const char* op_type, int n)
{
    std::string r = std::string("{\"OperationType\":\"") + op_type +
                    "\",\"ObjectType\":\"ServiceGroup\",\"SourceCluster\":\"west\",\"ObjectNames\":[\"east:ge\","
                    "\"west:gw\"";
    for (int i = 2; i < n; ++i)
        r += ",\"west:missing-group-" + std::to_string(i) + "\"";
    return r + "]}";
}

size_t count_of(const std::string& text, const std::string& part)
{
    size_t n = 0;
    for (size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + part.size()))
        ++n;
    return n;
}

}  // namespace

TEST_F(ManyObjectNamesTest, TimeGrowsInProportionToTheNumberOfNames)
{
    for (const char* op_type : {"-state", "-dep"}) {
        // Eight times the names: linear work takes about eight times as long,
        // a walk of the list per name sixty-four times. The fastest of a few
        // runs counts, so that a busy machine shows less.
        const std::string small_request = names_request(op_type, 10000);
        const std::string large_request = names_request(op_type, 80000);
        double small = 1e9;
        for (int i = 0; i < 3; ++i)
            small = std::min(small, seconds_to_handle(small_request));
        double large = 1e9;
        for (int i = 0; i < 3 && large >= 24 * small; ++i)
            large = std::min(large, seconds_to_handle(large_request));
        EXPECT_LT(large, 24 * small) << op_type << ": 10,000 names took " << small << " s, 80,000 names " << large
                                     << " s";
    }
}

TEST_F(ManyObjectNamesTest, RepeatedNamesCountOnceInTheFormFirstGiven)
{
    // Past the length at which the names are indexed, repeats in other case.
    std::string request = "{\"OperationType\":\"-state\",\"ObjectType\":\"ServiceGroup\",\"ObjectNames\":["
                          "\"West:GW\",\"east:ge\"";
    for (int i = 0; i < 100; ++i)
        request += ",\"west:x" + std::to_string(i) + "\",\"WEST:gw\",\"EAST:GE\",\"West:X" + std::to_string(i) + "\"";
    request += ",\"\"]}";
    ZEBOperation* op = operation(request);
    ASSERT_NE(nullptr, op);
    NVList* names = op->get_object_names();
    ASSERT_NE(nullptr, names);
    std::vector<std::string> got;
    for (NVElem* n = names->head(); n != nullptr; n = n->next())
        got.push_back(n->name());
    std::vector<std::string> expected = {"West:GW", "east:ge"};
    for (int i = 0; i < 100; ++i)
        expected.push_back("west:x" + std::to_string(i));  // the empty name is not one
    EXPECT_EQ(expected, got);

    const char* reply = ServiceGroup::process_operation(op, true, OperationSource{"u-west", false});
    std::string text = take_text(const_cast<char*>(reply));
    delete op;
    // Each group once, each unknown name one error.
    EXPECT_EQ(1u, count_of(text, "\"Name\" : \"west:gw\""));
    EXPECT_EQ(1u, count_of(text, "\"Name\" : \"east:ge\""));
    EXPECT_EQ(100u, count_of(text, "\"MessageId\" : 50061")) << text.substr(0, 2000);
}
