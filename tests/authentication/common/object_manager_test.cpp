/*
 * Registers objects under string keys, finds them again and removes them, in a registry that is
 * shared state with no handle and works between initialize and finalize. An object may come with a
 * clean-up record, which finalize calls and unregister hands back uncalled. The fixture surrounds
 * its tests with both calls, while the lifecycle tests make them themselves to see what happens
 * outside and during finalize. Clean-up functions append to a shared list, from which the tests
 * read what ran.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "at_memory.h"
#include "at_status.h"
#include "object_manager.h"

namespace {

struct Key {
    at_string_t s{nullptr, 0};
    explicit Key(const char* t) { at_strinit(&s, t); }
    ~Key() { at_strfini(&s); }
    // &key yields the at_string_t pointer that the registry calls take, not the address of the
    // Key. Getting the object's own address would need std::addressof.
    const at_string_t* operator&() const { return &s; }
};

// Outlives the single test, so any test that compares its content has to clear it first.
std::vector<std::string> g_cleaned;

void record_cleanup(void* object, void* user_data)
{
    // Both pointers are read as C strings and joined, as in "o1/d1", which shows that object and
    // data arrived together.
    g_cleaned.push_back(std::string(static_cast<const char*>(object)) + "/" + static_cast<const char*>(user_data));
}

object_manager_cleanup_t* cleanup_with(const char* data)
{
    // The record comes from at_calloc, matching the at_free that releases it. Once a registration
    // has succeeded, the registry holds the record until unregister returns it.
    auto* c = static_cast<object_manager_cleanup_t*>(at_calloc(sizeof(object_manager_cleanup_t), nullptr));
    c->cleanup = record_cleanup;
    c->user_data = const_cast<char*>(data);
    return c;
}

class ObjectManager : public ::testing::Test {
protected:
    void SetUp() override
    {
        g_cleaned.clear();
        ASSERT_EQ(object_manager_initialize(), 0);
    }
    // By now the local variables of the test body are gone. An object left registered there must
    // not have a clean-up that reads it.
    void TearDown() override { object_manager_finalize(); }
};

TEST(ObjectManagerLifecycle, EveryOperationOutsideItsLifetimeIsRefused)
{
    Key k("A");
    void* out = nullptr;
    char obj[] = "x";
    EXPECT_EQ(object_manager_register(&k, obj, nullptr), ZELKAT_ERR_STATE);
    EXPECT_EQ(object_manager_search(&k, &out), ZELKAT_ERR_STATE);
    EXPECT_EQ(object_manager_unregister(&k, &out, nullptr), ZELKAT_ERR_STATE);
    EXPECT_EQ(object_manager_finalize(), ZELKAT_ERR_STATE);
    ASSERT_EQ(object_manager_initialize(), 0);
    ASSERT_EQ(object_manager_finalize(), 0);
    // After finalize the registry refuses calls again, just as before the first initialize.
    EXPECT_EQ(object_manager_search(&k, &out), ZELKAT_ERR_STATE);
}

TEST_F(ObjectManager, KeysAreExactAndLengthFirst)
{
    char a[] = "a", b[] = "b", aa[] = "aa";
    Key ka("A"), kb("B"), kaa("AA"), klow("a");
    ASSERT_EQ(object_manager_register(&ka, a, nullptr), 0);
    ASSERT_EQ(object_manager_register(&kb, b, nullptr), 0);
    ASSERT_EQ(object_manager_register(&kaa, aa, nullptr), 0);
    void* out = nullptr;
    ASSERT_EQ(object_manager_search(&kaa, &out), 0);
    // Comparing addresses shows that the registry returns the very object registered, not a copy.
    EXPECT_EQ(out, aa);
    ASSERT_EQ(object_manager_search(&kb, &out), 0);
    EXPECT_EQ(out, b);
    EXPECT_EQ(object_manager_search(&klow, &out), ZELKAT_ERR_NOTFOUND);
}

TEST_F(ObjectManager, SecondRegistrationKeepsTheFirstObject)
{
    char first[] = "first", second[] = "second";
    Key k("LOCKS_KEY");
    ASSERT_EQ(object_manager_register(&k, first, nullptr), 0);
    object_manager_cleanup_t* c = cleanup_with("d");
    EXPECT_EQ(object_manager_register(&k, second, c), ZELKAT_ERR_EXISTS);
    at_free(c);   // a refused registration leaves the record with the caller
    void* out = nullptr;
    ASSERT_EQ(object_manager_search(&k, &out), 0);
    EXPECT_EQ(out, first);
}

TEST_F(ObjectManager, BadArguments)
{
    Key empty("");
    Key k("K");
    char obj[] = "o";
    void* out = nullptr;
    EXPECT_EQ(object_manager_register(&empty, obj, nullptr), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(object_manager_register(nullptr, obj, nullptr), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(object_manager_register(&k, nullptr, nullptr), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(object_manager_search(&k, nullptr), ZELKAT_ERR_INVALIDARG);
    EXPECT_EQ(object_manager_search(&empty, &out), ZELKAT_ERR_INVALIDARG);
    // The key is well formed but was not registered, which is a different error from an empty or
    // null argument.
    EXPECT_EQ(object_manager_unregister(&k, &out, nullptr), ZELKAT_ERR_NOTFOUND);
}

TEST_F(ObjectManager, UnregisterHandsBackTheRecordWithoutCallingIt)
{
    char obj[] = "obj";
    Key k("DATA_OBJS_KEY");
    ASSERT_EQ(object_manager_register(&k, obj, cleanup_with("u")), 0);
    void* out = nullptr;
    object_manager_cleanup_t* c = nullptr;
    // The caller receives object and record and decides whether to run the clean-up. The empty
    // list below shows that unregister did not, and the record is then the caller's to free.
    ASSERT_EQ(object_manager_unregister(&k, &out, &c), 0);
    EXPECT_EQ(out, obj);
    ASSERT_NE(c, nullptr);
    EXPECT_STREQ(static_cast<char*>(c->user_data), "u");
    EXPECT_TRUE(g_cleaned.empty());
    at_free(c);
    EXPECT_EQ(object_manager_search(&k, &out), ZELKAT_ERR_NOTFOUND);
}

TEST(ObjectManagerLifecycle, FinalizeCallsEachCleanupOnceWithItsData)
{
    g_cleaned.clear();
    ASSERT_EQ(object_manager_initialize(), 0);
    char o1[] = "o1", o2[] = "o2", o3[] = "o3";
    Key k1("K1"), k2("K2"), k3("K3");
    ASSERT_EQ(object_manager_register(&k1, o1, cleanup_with("d1")), 0);
    ASSERT_EQ(object_manager_register(&k2, o2, nullptr), 0);
    ASSERT_EQ(object_manager_register(&k3, o3, cleanup_with("d3")), 0);
    ASSERT_EQ(object_manager_finalize(), 0);
    // K2 has no record and leaves no entry. Registration order and key order agree here, so the
    // expected sequence fits both.
    EXPECT_EQ(g_cleaned, (std::vector<std::string>{"o1/d1", "o3/d3"}));
}

// A clean-up may use the registry again on the same thread.
void reentrant_cleanup(void*, void*)
{
    Key k("K2");
    void* out = nullptr;
    // Runs while finalize is in progress. If finalize held a non-recursive lock during the
    // callback, this search would block.
    g_cleaned.push_back(object_manager_search(&k, &out) == 0 ? "found" : "missing");
}

TEST(ObjectManagerLifecycle, CleanupMayCallTheRegistry)
{
    g_cleaned.clear();
    ASSERT_EQ(object_manager_initialize(), 0);
    char o1[] = "o1", o2[] = "o2";
    Key k1("K1"), k2("K2");
    auto* c = static_cast<object_manager_cleanup_t*>(at_calloc(sizeof(object_manager_cleanup_t), nullptr));
    // user_data stays null from the zeroed allocation, which is fine because this clean-up ignores
    // its arguments.
    c->cleanup = reentrant_cleanup;
    ASSERT_EQ(object_manager_register(&k1, o1, c), 0);
    ASSERT_EQ(object_manager_register(&k2, o2, nullptr), 0);
    ASSERT_EQ(object_manager_finalize(), 0);
    // "found" means that K2 was still registered, and the registry still answering, while the
    // clean-up of K1 ran.
    EXPECT_EQ(g_cleaned, (std::vector<std::string>{"found"}));
}

} // namespace
