// The binding's message table and its registry of handles given to Java.
#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "atbridge_frame.h"

using namespace atbridge;

// Pairs codes that have a text with neighbours that have none, so a table shifted by one entry
// fails. An unknown code gives an empty string, as 0 does, not a null pointer.
TEST(MessageTable, EdgesOfTheTable)
{
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {0, ""},
        {24577, "API Not Supported"},
        {24578, "Invalid Arg Error"},
        {24594, "Unable To List PDR Doamins"},
        {24618, "PD principal's name is too short. Should be atleast 5 characters. "},
        {24626, "Broker error code. A web credential request received by RB. RB doesn't issue a web credential. \n"
                "Also, if a web server type principal requests a web credential"},
        {24662, "While doing setuptrust, not found the peer's root"},
        {24663, ""},
        {24665, ""},
        {24666, "A Windows API was invoked and it failed. Enable debug and check the GetLastError() in the log and "
                "diagnose the problem"},
        {24667, ""},
        {24687, ""},
        {24688, "Credential you are trying to delete does not exist"},
        {28672, "ERROR"},
        {28673, ""},
        {-1, "Operation Failed"},
        {-2, ""},
        {104, ""},
    };
    for (const Case& c : cases)
        EXPECT_EQ(std::string(c.text), GetErrorMessage(c.code)) << c.code;
}

// Codes 24577 to 24662 make 86 texts without a gap. With -1, 24666, 24688 and 28672 from the test
// above that is 90, so a text added anywhere in the scanned range changes the count.
TEST(MessageTable, NinetyCodesHaveAText)
{
    int withText = 0;
    // The result is dereferenced for each code, so GetErrorMessage has to return a valid pointer
    // even for unknown ones.
    for (int code = -5; code < 30000; ++code)
        if (*GetErrorMessage(code))
            ++withText;
    EXPECT_EQ(90, withText);
    for (int code = 24577; code <= 24662; ++code)
        EXPECT_STRNE("", GetErrorMessage(code)) << code;
}

TEST(HandleRegistry, KindsCountsAndIndices)
{
    int a = 0, b = 0, arr[3] = {};
    jlong la = toLong(&a), lb = toLong(&b), larr = toLong(arr);
    EXPECT_FALSE(known(Kind::Client, la));
    // Remembering the same handle twice counts twice: it stays known after the first forget, is
    // gone after the second, and a third forget returns false.
    remember(Kind::Client, &a);
    remember(Kind::Client, &a);
    EXPECT_TRUE(known(Kind::Client, la));
    EXPECT_FALSE(known(Kind::Connection, la)) << "a handle of another kind is refused";
    EXPECT_TRUE(forget(Kind::Client, la));
    EXPECT_TRUE(known(Kind::Client, la)) << "counted once per atInit";
    EXPECT_TRUE(forget(Kind::Client, la));
    EXPECT_FALSE(known(Kind::Client, la));
    EXPECT_FALSE(forget(Kind::Client, la));

    // With 3 elements the valid indices are 0 to 2; 3 and -1 are refused. The kind is compared
    // too, so the same address is unknown as a PdrArray.
    remember(Kind::DomainArray, arr, 3);
    EXPECT_TRUE(knownIndex(Kind::DomainArray, larr, 0));
    EXPECT_TRUE(knownIndex(Kind::DomainArray, larr, 2));
    EXPECT_FALSE(knownIndex(Kind::DomainArray, larr, 3));
    EXPECT_FALSE(knownIndex(Kind::DomainArray, larr, -1));
    EXPECT_FALSE(knownIndex(Kind::PdrArray, larr, 0));
    EXPECT_TRUE(forget(Kind::DomainArray, larr));

    // The value -1 is known as a key without ever being remembered, while 0 is not.
    EXPECT_TRUE(known(Kind::Key, -1)) << "the root key";
    EXPECT_FALSE(known(Kind::Key, 0));
    remember(Kind::Registry, &a);
    // The last argument names the owner, here the registry at a. forgetOwned drops the keys of
    // that owner and leaves the registry's own entry, which the forget below still finds.
    remember(Kind::Key, &b, 0, &a);
    EXPECT_TRUE(knownOwned(Kind::Key, lb, la));
    EXPECT_FALSE(knownOwned(Kind::Key, lb, larr)) << "a key of another registry";
    forgetOwned(Kind::Key, &a);
    EXPECT_FALSE(known(Kind::Key, lb));
    EXPECT_TRUE(forget(Kind::Registry, la));

    // knownElement compares with the pointers stored in the array, not with the addresses of its
    // slots. Once the array is forgotten, its elements are no longer known either.
    void* elements[2] = {&a, &b};
    remember(Kind::PdrArray, elements, 2);
    EXPECT_TRUE(knownElement(Kind::PdrArray, lb));
    EXPECT_FALSE(knownElement(Kind::PdrArray, larr));
    EXPECT_TRUE(forget(Kind::PdrArray, toLong(elements)));
    EXPECT_FALSE(knownElement(Kind::PdrArray, lb));
}

// Such an address turns into a negative jlong, so a handle's sign can't serve as a test for an
// invalid one.
TEST(HandleRegistry, PointersWithTheTopBitRoundTrip)
{
    void* high = reinterpret_cast<void*>(uintptr_t(0xffff800000001230ull));
    EXPECT_LT(toLong(high), 0);
    EXPECT_EQ(high, fromLong(toLong(high)));
}

// Each thread works on its own row of 64 addresses, so no other thread can remove its entries. An
// entry that is missing between remember and forget is therefore a loss inside the registry.
TEST(HandleRegistry, ConcurrentUse)
{
    std::vector<std::thread> threads;
    static int slots[8][64];
    for (int t = 0; t < 8; ++t)
        threads.emplace_back([t] {
            for (int round = 0; round < 200; ++round)
                for (int i = 0; i < 64; ++i) {
                    remember(Kind::Connection, &slots[t][i]);
                    if (!known(Kind::Connection, toLong(&slots[t][i])) || !forget(Kind::Connection, toLong(&slots[t][i])))
                        ADD_FAILURE() << "lost entry";
                }
        });
    for (auto& th : threads)
        th.join();
}
