#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "at_memory.h"

namespace {

// Blocks are checked for double frees and leaks by AddressSanitizer; these
// tests therefore release every chain exactly once and rely on ASan to fail
// when a block is released twice or left behind.

TEST(ChainedMemory, ReleasingTheHeadReleasesEveryChild)
{
    void* head = at_alloc(8);
    ASSERT_NE(head, nullptr);
    char* a = static_cast<char*>(at_chain_alloc(head, 16));
    char* b = static_cast<char*>(at_calloc(32, head));
    ASSERT_NE(a, nullptr);
    ASSERT_NE(b, nullptr);
    for (int i = 0; i < 32; ++i)
        EXPECT_EQ(b[i], 0);
    void* grandchild = at_chain_alloc(a, 4);
    ASSERT_NE(grandchild, nullptr);
    EXPECT_EQ(at_free(head), 0);
}

TEST(ChainedMemory, ChildReleasedFirstThenHeadReleasesEachOnce)
{
    void* head = at_alloc(8);
    void* a = at_chain_alloc(head, 16);
    void* b = at_chain_alloc(head, 16);
    EXPECT_EQ(at_free(a), 0);
    EXPECT_EQ(at_free(b), 0);
    EXPECT_EQ(at_free(head), 0);
}

TEST(ChainedMemory, ChildrenOfAReleasedChainedBlockStayWithTheHead)
{
    void* head = at_alloc(8);
    void* child = at_chain_alloc(head, 8);
    char* grandchild = static_cast<char*>(at_chain_alloc(child, 8));
    at_free(child);
    // Still owned by the head: writing it must be valid until the head goes.
    memset(grandchild, 'x', 8);
    at_free(head);
}

TEST(ChainedMemory, LinkMovesAWholeChainUnderTheParent)
{
    void* parent = at_alloc(8);
    void* other = at_alloc(8);
    void* o1 = at_chain_alloc(other, 8);
    void* o2 = at_chain_alloc(o1, 8);
    (void)o2;
    EXPECT_EQ(at_link_memory(parent, other), 0);
    at_free(parent);   // releases other, o1 and o2 as well
}

TEST(ChainedMemory, LinkIgnoresNullAndRefusesALoop)
{
    void* head = at_alloc(8);
    void* child = at_chain_alloc(head, 8);
    EXPECT_EQ(at_link_memory(nullptr, head), 0);
    EXPECT_EQ(at_link_memory(head, nullptr), 0);
    // Linking a head under its own child would make a ring.
    EXPECT_EQ(at_link_memory(child, head), 0);
    at_free(head);
}

TEST(ChainedMemory, UnlinkedBlockIsReleasedOnItsOwn)
{
    void* head = at_alloc(8);
    void* child = at_chain_alloc(head, 8);
    EXPECT_EQ(at_unlink_memory(child), 0);
    at_free(head);
    at_free(child);
}

TEST(ChainedMemory, ReallocKeepsThePlaceInTheChainAndTheContents)
{
    void* head = at_alloc(8);
    void* before = at_chain_alloc(head, 8);
    char* mid = static_cast<char*>(at_chain_alloc(head, 4));
    memcpy(mid, "abcd", 4);
    char* grown = static_cast<char*>(at_realloc(mid, 64));
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(memcmp(grown, "abcd", 4), 0);
    EXPECT_EQ(at_block_size(grown), 64u);
    char* shrunk = static_cast<char*>(at_realloc(grown, 2));
    ASSERT_NE(shrunk, nullptr);
    EXPECT_EQ(memcmp(shrunk, "ab", 2), 0);
    (void)before;
    at_free(head);     // the reallocated block goes with the head
}

TEST(ChainedMemory, ReallocOfAHeadKeepsItsChildren)
{
    char* head = static_cast<char*>(at_alloc(4));
    char* child = static_cast<char*>(at_chain_alloc(head, 8));
    memcpy(child, "child", 6);
    char* bigger = static_cast<char*>(at_realloc(head, 4096));
    ASSERT_NE(bigger, nullptr);
    EXPECT_STREQ(child, "child");   // still alive, now behind the new head
    at_free(bigger);                // and released with it (ASan: no leak)
}

TEST(ChainedMemory, ReallocOfNullAllocates)
{
    void* b = at_realloc(nullptr, 10);
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(at_block_size(b), 10u);
    at_free(b);
}

TEST(ChainedMemory, HugeRequestsFailCleanly)
{
    EXPECT_EQ(at_alloc(static_cast<size_t>(-1)), nullptr);
    void* head = at_alloc(4);
    EXPECT_EQ(at_realloc(head, static_cast<size_t>(-1) - 8), nullptr);
    at_free(head);   // the old block stays valid after a failed realloc
}

TEST(ChainedMemory, StringValueIsCopiedUnderTheParent)
{
    void* head = at_alloc(4);
    char* s = at_chain_alloc_string_val(&head, "hello");
    ASSERT_NE(s, nullptr);
    EXPECT_STREQ(s, "hello");
    EXPECT_EQ(at_chain_alloc_string_val(&head, nullptr), nullptr);
    EXPECT_EQ(at_chain_alloc_string_val(nullptr, "x"), nullptr);
    void* none = nullptr;
    EXPECT_EQ(at_chain_alloc_string_val(&none, "x"), nullptr);
    at_free(head);
}

TEST(ChainedMemory, StringCopyIsABlockOfItsOwn)
{
    const char text[] = "with\tspace and more";
    char* s = at_alloc_string(text);
    ASSERT_NE(s, nullptr);
    EXPECT_NE(s, text);
    EXPECT_STREQ(s, text);
    EXPECT_EQ(at_block_size(s), sizeof text);
    char* empty = at_alloc_string("");
    ASSERT_NE(empty, nullptr);
    EXPECT_STREQ(empty, "");
    EXPECT_EQ(at_alloc_string(nullptr), nullptr);
    at_free(empty);
    at_free(s);
}

// The three header words in front of a block: previous, next, size.
void* const* header(void* block)
{
    return reinterpret_cast<void* const*>(static_cast<char*>(block) - 3 * sizeof(void*));
}

// The blocks of the chain that starts at head, in chain order.
std::vector<void*> chain_of(void* head)
{
    std::vector<void*> out;
    for (void* b = head; b;) {
        out.push_back(b);
        void* next_header = header(b)[1];
        b = next_header ? static_cast<char*>(next_header) + 3 * sizeof(void*) : nullptr;
    }
    return out;
}

TEST(ChainedMemory, NewestChildComesFirstFollowedByItsOwnChildren)
{
    void* head = at_alloc(8);
    void* older = at_chain_alloc(head, 8);
    void* newer = at_chain_alloc(head, 8);
    void* grandchild = at_chain_alloc(newer, 8);
    EXPECT_EQ(chain_of(head), (std::vector<void*>{head, newer, grandchild, older}));
    EXPECT_EQ(header(head)[0], nullptr);                 // the head has no predecessor
    EXPECT_EQ(header(older)[0], header(grandchild));     // back links follow the chain
    EXPECT_EQ(reinterpret_cast<size_t>(header(newer)[2]), 8u);
    // A whole chain linked under a parent lands directly behind it.
    void* other = at_alloc(8);
    void* other_child = at_chain_alloc(other, 8);
    at_link_memory(older, other);
    EXPECT_EQ(chain_of(head), (std::vector<void*>{head, newer, grandchild, older, other, other_child}));
    at_free(head);
}

TEST(ChainedMemory, FreeOfNullIsIgnored)
{
    EXPECT_EQ(at_free(nullptr), 0);
}

TEST(ChainedMemoryDeathTest, BrokenLinkEndsTheProcess)
{
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_DEATH(
        {
            void* head = at_alloc(8);
            void* child = at_chain_alloc(head, 8);
            // Corrupt the child's back link (first header word).
            reinterpret_cast<void**>(static_cast<char*>(child) - 3 * sizeof(void*))[0] = nullptr;
            void* other = at_alloc(8);
            reinterpret_cast<void**>(static_cast<char*>(child) - 3 * sizeof(void*))[0] =
                static_cast<char*>(other) - 3 * sizeof(void*);
            at_free(child);
        },
        "pblk->pblkPrev->pblkNext == pblk");
}

} // namespace
