/*
 * Exercises the at_vector container of element pointers: insertion, access by index, removal,
 * copying, searching with a comparison function, and release with or without the elements. A
 * search reorders the vector, so the index it returns is a position in the order of the comparison
 * just used. Tests that push addresses of locals end with at_vector_fini and 0, while those that
 * push heap blocks use a call that releases the elements as well.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <vector>

#include "at_memory.h"
#include "at_status.h"
#include "at_string.h"
#include "at_vector.h"

namespace {

int cmp_int_ptr(const void* const* a, const void* const* b)
{
    // The arguments point at the slots that hold the element pointers, so one dereference gives
    // the element and the cast gives the int.
    int x = *static_cast<const int*>(*a);
    int y = *static_cast<const int*>(*b);
    // Yields -1, 0 or 1 without the overflow that x - y could run into: 5 against 3 gives 1 - 0 =
    // 1.
    return (x > y) - (x < y);
}

int cmp_int_desc(const void* const* a, const void* const* b)
{
    return -cmp_int_ptr(a, b);
}

TEST(Vector, PushGetPopRemoveAdd)
{
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    EXPECT_EQ(at_vector_isempty(v), 1);
    int a = 1, b = 2, c = 3, d = 4;
    ASSERT_EQ(at_vector_push(v, &a), 0);
    ASSERT_EQ(at_vector_push(v, &b), 0);
    ASSERT_EQ(at_vector_add(v, &c, 0), 0);      // front
    ASSERT_EQ(at_vector_add(v, &d, 100), 0);    // outside: appended
    EXPECT_EQ(at_vector_size(v), 4);
    EXPECT_EQ(at_vector_get(v, 0), &c);
    EXPECT_EQ(at_vector_get(v, 3), &d);
    EXPECT_EQ(at_vector_get(v, 4), nullptr);
    EXPECT_EQ(at_vector_get(v, -1), nullptr);
    // The order here is c, a, b, d, so index 1 holds a. That leaves c, b, d, and the pop then
    // takes d from the end.
    EXPECT_EQ(at_vector_remove(v, 1), &a);
    EXPECT_EQ(at_vector_pop(v), &d);
    EXPECT_EQ(at_vector_size(v), 2);
    at_vector_t* copy = at_vector_dup(v);
    EXPECT_EQ(at_vector_size(copy), 2);
    EXPECT_EQ(at_vector_get(copy, 1), &b);
    at_vector_fini(copy, 0);
    EXPECT_EQ(at_vector_pop(v), &b);
    EXPECT_EQ(at_vector_pop(v), &c);
    EXPECT_EQ(at_vector_pop(v), nullptr);
    at_vector_fini(v, 0);
}

TEST(Vector, FindSortsAndStaysSorted)
{
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    int vals[] = {5, 1, 4, 2, 3};
    for (int& x : vals)
        at_vector_push(v, &x);
    int key = 4;
    // Index in the sorted order, not the insertion order.
    EXPECT_EQ(at_vector_find(v, &key, cmp_int_ptr), 3);
    for (int i = 0; i < 5; ++i)
        EXPECT_EQ(*static_cast<int*>(at_vector_get(v, i)), i + 1);
    int missing = 9;
    EXPECT_EQ(at_vector_find(v, &missing, cmp_int_ptr), -1);
    // Another comparison re-sorts under it.
    EXPECT_EQ(at_vector_find(v, &key, cmp_int_desc), 1);
    // A push after sorting is still found.
    int seven = 7;
    // 7 is the largest value, so the descending order moves it from the end to index 0.
    at_vector_push(v, &seven);
    EXPECT_EQ(at_vector_find(v, &seven, cmp_int_desc), 0);
    at_vector_fini(v, 0);
}

TEST(Vector, FindOnEmptyOrMissing)
{
    int key = 1;
    EXPECT_EQ(at_vector_find(nullptr, &key, cmp_int_ptr), -1);
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    EXPECT_EQ(at_vector_find(v, &key, cmp_int_ptr), -1);
    at_vector_fini(v, 0);
}

int g_visits;
void count_visit(void*) { ++g_visits; }
void free_block(void* p) { at_free(p); }

TEST(Vector, PrintPopFreeAndFiniRelease)
{
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    for (int i = 0; i < 3; ++i)
        at_vector_push(v, at_alloc(16));
    g_visits = 0;
    EXPECT_EQ(at_vector_print(v, count_visit), 3);
    EXPECT_EQ(g_visits, 3);
    // The vector goes together with its elements, so v has to be created again before the next
    // part.
    at_vector_pop_free(v, free_block);   // ASan reports a leak if not

    ASSERT_EQ(at_vector_new(&v), 0);
    for (int i = 0; i < 3; ++i)
        at_vector_push(v, at_alloc(16));
    at_vector_fini(v, 1);
}

TEST(Vector, CountedStringVectorRelease)
{
    at_vector_t* v = nullptr;
    ASSERT_EQ(at_vector_new(&v), 0);
    for (const char* t : {"a", "bb", "ccc"}) {
        at_string_t* s = static_cast<at_string_t*>(calloc(1, sizeof(at_string_t)));
        at_strinit(s, t);
        at_vector_push(v, s);
    }
    EXPECT_EQ(sk_zelkat_string_t_free(v), 0);
    EXPECT_EQ(sk_zelkat_string_t_free(nullptr), 0);
}

} // namespace
