// The pointer vector and its iterator.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "tul_vector.h"

namespace {

// Elements are small integers dressed as pointers. The tests compare them and never dereference
// them, so nothing has to be allocated or freed; item(0) is the null pointer.
void* item(intptr_t n) { return reinterpret_cast<void*>(n); }

intptr_t val(const void* p) { return reinterpret_cast<intptr_t>(p); }

std::vector<intptr_t> contents(const tul_vector* v)
{
    std::vector<intptr_t> out;
    for (int i = 0; i < tul_vector_size(v); i++)
        out.push_back(val(tul_vector_at(v, i)));
    return out;
}

// Compares instead of subtracting, since the difference of two intptr_t values may not fit the int
// that is returned.
int cmpVal(const void* a, const void* b) { return val(a) < val(b) ? -1 : val(a) > val(b); }

// Shared by the tests because the destructor callback takes no context argument. A test that reads
// it clears it first.
std::vector<intptr_t> g_destroyed;
void record(void* p) { g_destroyed.push_back(val(p)); }

TEST(TulVector, CapacityStartsAtEightAndDoubles)
{
    tul_vector* v = new_tul_vector(0, nullptr);
    EXPECT_EQ(8, v->_max);
    for (int i = 1; i <= 8; i++)
        tul_vector_pushback(v, item(i));
    EXPECT_EQ(8, v->_max);
    tul_vector_pushback(v, item(9));
    EXPECT_EQ(16, v->_max) << "the ninth push doubles the room";
    tul_vector_delete(v);

    // A requested size above eight is taken as it stands and not rounded up to a power of two.
    v = new_tul_vector(20, nullptr);
    EXPECT_EQ(20, v->_max);
    tul_vector_delete(v);
}

TEST(TulVector, InsertsAndRemovesAtBothEnds)
{
    tul_vector* v = new_tul_vector(0, nullptr);
    tul_vector_pushback(v, item(2));
    tul_vector_pushfront(v, item(1));
    tul_vector_pushback(v, item(4));
    // The vector holds 1, 2, 4 here, so inserting at index 2 pushes 4 one place up.
    tul_vector_insert(v, item(3), 2);
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3, 4}), contents(v));
    EXPECT_EQ(1, val(tul_vector_popfront(v)));
    EXPECT_EQ(4, val(tul_vector_popback(v)));
    EXPECT_EQ((std::vector<intptr_t>{2, 3}), contents(v));
    // The two pops left 2 and 3 in slots 0 and 1, which makes slot 2 the first one past the end.
    EXPECT_EQ(nullptr, v->_array[2]) << "a freed slot is cleared";
    EXPECT_EQ(3, val(tul_vector_remove(v, 1)));
    EXPECT_EQ(nullptr, v->_array[1]);
    tul_vector_delete(v);
}

// Three ways to let go of elements: clear applies the function it is given, destroy applies the
// one stored in the vector, and delete applies none and leaves the elements to the caller.
TEST(TulVector, ClearDeleteAndDestroyApplyTheRightDestructor)
{
    g_destroyed.clear();
    tul_vector* v = new_tul_vector(0, record);
    for (int i = 1; i <= 3; i++)
        tul_vector_pushback(v, item(i));
    // The vector has record as its own destructor, yet the null argument decides.
    tul_vector_clear(v, nullptr);
    EXPECT_TRUE(g_destroyed.empty()) << "clear without a function destroys nothing";
    EXPECT_EQ(0, tul_vector_size(v));
    for (int i = 1; i <= 3; i++)
        tul_vector_pushback(v, item(i));
    tul_vector_destroy(v);
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), g_destroyed) << "destroy uses the vector's own destructor";

    g_destroyed.clear();
    v = new_tul_vector(0, record);
    tul_vector_pushback(v, item(7));
    tul_vector_delete(v);
    EXPECT_TRUE(g_destroyed.empty()) << "delete leaves the elements alone";

    v = new_tul_vector(0, nullptr);
    tul_vector_pushback(v, item(8));
    // The reverse case: the vector stores no destructor and the argument is applied all the same.
    tul_vector_clear(v, record);
    EXPECT_EQ((std::vector<intptr_t>{8}), g_destroyed);
    tul_vector_destroy(v);
}

// Appends the element as a decimal digit, so the total shows the order of the visits as well as
// their number: 1, 12, 123 and so on.
void sum(void* e, void* ctx) { *static_cast<intptr_t*>(ctx) = *static_cast<intptr_t*>(ctx) * 10 + val(e); }

TEST(TulVector, ForeachVisitsInOrderAndCopySharesElements)
{
    tul_vector* v = new_tul_vector(0, record);
    // Twelve elements force one growth to 16. The last three are stored as 0, 1 and 2, which gives
    // the digits 123456789012; the 0 is a null element and must be visited too.
    for (int i = 1; i <= 12; i++)
        tul_vector_pushback(v, item(i % 10));
    intptr_t acc = 0;
    tul_vector_foreach(v, sum, &acc);
    EXPECT_EQ(123456789012, acc);

    tul_vector* c = tul_vector_copy(v);
    EXPECT_EQ(contents(v), contents(c));
    // The copy is sized from the count of 12, not from the source's capacity, which has grown to
    // 16.
    EXPECT_EQ(12, c->_max) << "room for max(count, 8)";
    EXPECT_EQ(v->_dtor, c->_dtor);
    EXPECT_NE(v->_array, c->_array);
    tul_vector_pushback(c, item(99));
    EXPECT_EQ(12, tul_vector_size(v)) << "the copy is independent";
    // Both vectors hold the same elements and the same destructor. Destroying both would apply it
    // twice to each shared element, so they are deleted.
    tul_vector_delete(c);
    tul_vector_delete(v);

    tul_vector* small = new_tul_vector(0, nullptr);
    tul_vector* small_copy = tul_vector_copy(small);
    EXPECT_EQ(8, small_copy->_max);
    tul_vector_delete(small_copy);
    tul_vector_delete(small);
}

TEST(TulVector, FindSortedByBinarySearch)
{
    tul_vector* v = new_tul_vector(0, nullptr);
    EXPECT_EQ(-1, tul_vector_find_sorted(v, cmpVal, item(1))) << "empty vector";
    // With n odd values the probes hit every index, every gap and both outsides. For n = 3 the
    // vector is 1, 3, 5: those are found at 0, 1, 2, while 0, 2, 4 and 7 give -1. Sizes up to 33
    // cover even and odd halves on both sides of each power of two up to 32.
    for (int n = 1; n <= 33; n++) {
        tul_vector_clear(v, nullptr);
        for (int i = 0; i < n; i++)
            tul_vector_pushback(v, item(i * 2 + 1));
        for (int i = 0; i < n; i++) {
            EXPECT_EQ(i, tul_vector_find_sorted(v, cmpVal, item(i * 2 + 1))) << "n=" << n;
            EXPECT_EQ(-1, tul_vector_find_sorted(v, cmpVal, item(i * 2))) << "n=" << n;
        }
        EXPECT_EQ(-1, tul_vector_find_sorted(v, cmpVal, item(n * 2 + 1)));
    }
    tul_vector_delete(v);
}

TEST(TulVector, IteratorWalksAndRewinds)
{
    tul_vector* v = new_tul_vector(0, nullptr);
    tul_iterator* it = tul_vector_open(v);
    EXPECT_EQ(4, it->_type);
    EXPECT_TRUE(it->isbegin(it));
    EXPECT_TRUE(it->isend(it)) << "an empty vector starts at the end";
    EXPECT_EQ(nullptr, it->data(it));
    EXPECT_EQ(nullptr, it->remove(it));
    // Closing ends the iterator alone; the vector is filled and opened again below.
    it->close(it);

    for (int i = 1; i <= 3; i++)
        tul_vector_pushback(v, item(i));
    it = tul_vector_open(v);
    EXPECT_EQ(v, it->_data);
    EXPECT_FALSE(it->isend(it));
    std::vector<intptr_t> seen;
    for (; !it->isend(it); it->next(it)) {
        seen.push_back(val(it->data(it)));
        // The beginning is a position, not a state of a fresh iterator: it holds for the first
        // element and no longer after one step.
        EXPECT_EQ(seen.size() == 1, it->isbegin(it) != 0);
    }
    EXPECT_EQ((std::vector<intptr_t>{1, 2, 3}), seen);
    // A step at the end stays there and still returns the iterator, so an extra next does no harm.
    EXPECT_EQ(it, it->next(it));
    EXPECT_TRUE(it->isend(it));
    EXPECT_EQ(nullptr, it->data(it));
    it->rewind(it);
    EXPECT_TRUE(it->isbegin(it));
    EXPECT_FALSE(it->isend(it));
    EXPECT_EQ(1, val(it->data(it)));
    it->close(it);
    tul_vector_delete(v);
}

TEST(TulVector, IteratorRemoveAndEraseKeepThePosition)
{
    g_destroyed.clear();
    tul_vector* v = new_tul_vector(0, record);
    for (int i = 1; i <= 3; i++)
        tul_vector_pushback(v, item(i));
    tul_iterator* it = tul_vector_open(v);
    // Removal hands the element to the caller without running the destructor, which is why 1 is
    // missing from g_destroyed further down. The index stays at 0, where 2 has moved in, so a loop
    // that removes must not call next as well.
    EXPECT_EQ(1, val(it->remove(it)));
    EXPECT_EQ(2, val(it->data(it))) << "on the former element 1";
    EXPECT_EQ((std::vector<intptr_t>{2, 3}), contents(v));
    it->next(it);
    // The position is index 1, holding 3. Erasing it leaves one element, so the same index is now
    // the end.
    it->erase(it);
    EXPECT_EQ((std::vector<intptr_t>{3}), g_destroyed) << "erase applies the vector's destructor";
    EXPECT_TRUE(it->isend(it)) << "nothing followed the erased element";
    EXPECT_EQ(nullptr, it->remove(it));
    it->erase(it);
    EXPECT_EQ(1u, g_destroyed.size()) << "erase at the end does nothing";
    it->rewind(it);
    it->erase(it);
    EXPECT_TRUE(it->isend(it));
    EXPECT_TRUE(it->isbegin(it));
    EXPECT_EQ(0, tul_vector_size(v));
    it->close(it);
    tul_vector_delete(v);

    // Without a destructor, erase only removes.
    v = new_tul_vector(0, nullptr);
    tul_vector_pushback(v, item(5));
    it = tul_vector_open(v);
    // The stored destructor is null here and must not be called.
    it->erase(it);
    EXPECT_EQ(0, tul_vector_size(v));
    it->close(it);
    tul_vector_delete(v);
}

}  // namespace
