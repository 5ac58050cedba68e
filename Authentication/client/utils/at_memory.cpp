/*
 * Hands out heap blocks with a hidden header in front, so that blocks can be chained and released
 * together. Callers see the address just past the header; header_of and memory_of convert between
 * the two. A block starts alone and joins a chain through at_link_memory, called directly or by
 * the allocating functions that take a parent. at_free on the head releases the whole chain, while
 * a block further along goes alone. No lock is taken here, so threads sharing a chain must
 * serialize their calls.
 */
#include "at_memory.h"

#include <stdio.h>
#include <stdlib.h>
#include <string.h>

namespace {

// Three pointer-sized words in front of every block handed out.
struct BlockHeader {
    BlockHeader* pblkPrev;
    BlockHeader* pblkNext;
    size_t size;
};

// Valid only for addresses that at_alloc produced: in front of other memory there is no header to
// read. The const is cast away so that at_block_size can use it too.
BlockHeader* header_of(const void* block)
{
    return reinterpret_cast<BlockHeader*>(const_cast<char*>(static_cast<const char*>(block)) - sizeof(BlockHeader));
}

void* memory_of(BlockHeader* h)
{
    return reinterpret_cast<char*>(h) + sizeof(BlockHeader);
}

[[noreturn]] void broken_link(const char* expr)
{
    fprintf(stderr, "ASSERTION FAILED: %s, line %d, expression (%s)\n", __FILE__, __LINE__, expr);
    abort();
}

// Takes the block out of its chain, joining its neighbours; the block keeps
// nothing of the chain afterwards.
void unlink_header(BlockHeader* pblk)
{
    // Both neighbours must point back at the block before any link is written; a mismatch ends the
    // process instead of spreading the damage.
    if (pblk->pblkNext && pblk->pblkNext->pblkPrev != pblk)
        broken_link("pblk->pblkNext->pblkPrev == pblk");
    if (pblk->pblkPrev && pblk->pblkPrev->pblkNext != pblk)
        broken_link("pblk->pblkPrev->pblkNext == pblk");
    if (pblk->pblkPrev)
        pblk->pblkPrev->pblkNext = pblk->pblkNext;
    if (pblk->pblkNext)
        pblk->pblkNext->pblkPrev = pblk->pblkPrev;
    pblk->pblkPrev = nullptr;
    pblk->pblkNext = nullptr;
}

} // namespace

extern "C" {

void* at_alloc(size_t size)
{
    // Keeps the sum below from wrapping round to a small allocation.
    if (size > (size_t)-1 - sizeof(BlockHeader))
        return nullptr;
    BlockHeader* h = static_cast<BlockHeader*>(malloc(sizeof(BlockHeader) + size));
    if (!h)
        return nullptr;
    h->pblkPrev = nullptr;
    h->pblkNext = nullptr;
    h->size = size;
    return memory_of(h);
}

int at_link_memory(void* parent, void* child)
{
    if (!parent || !child)
        return 0;
    BlockHeader* p = header_of(parent);
    BlockHeader* c = header_of(child);
    if (c->pblkPrev)           // a chained block first leaves its old chain
        unlink_header(c);
    // A child that heads a chain brings its followers along, so the walk looks for their end:
    // linking C->D behind P in P->A gives P->C->D->A.
    BlockHeader* last = c;
    while (last->pblkNext) {
        if (last == p)         // parent inside the child's chain: would loop
            return 0;
        last = last->pblkNext;
    }
    if (last == p)
        return 0;
    last->pblkNext = p->pblkNext;
    if (p->pblkNext)
        p->pblkNext->pblkPrev = last;
    p->pblkNext = c;
    c->pblkPrev = p;
    return 0;
}

void* at_chain_alloc(void* parent, size_t size)
{
    void* b = at_alloc(size);
    if (b && parent)
        at_link_memory(parent, b);
    return b;
}

void* at_calloc(size_t size, void* parent)
{
    void* b = at_alloc(size);
    if (!b)
        return nullptr;
    memset(b, 0, size);
    if (parent)
        at_link_memory(parent, b);
    return b;
}

char* at_chain_alloc_string_val(void** parent, const char* str)
{
    if (!parent || !*parent || !str)
        return nullptr;
    size_t n = strlen(str) + 1;
    char* copy = static_cast<char*>(at_chain_alloc(*parent, n));
    if (copy)
        memcpy(copy, str, n);
    return copy;
}

char* at_alloc_string(const char* str)
{
    if (!str)
        return nullptr;
    size_t n = strlen(str) + 1;
    char* copy = static_cast<char*>(at_alloc(n));
    if (copy)
        memcpy(copy, str, n);
    return copy;
}

// On failure the old block and its links stay as they were; on success pointers to the old block
// are dead.
void* at_realloc(void* block, size_t size)
{
    if (!block)
        return at_alloc(size);
    BlockHeader* old = header_of(block);
    void* fresh = at_alloc(size);
    if (!fresh)
        return nullptr;
    BlockHeader* h = header_of(fresh);
    // Copies the smaller of the two sizes: going from 4 to 10 bytes keeps 4 and leaves the last 6
    // uninitialised.
    memcpy(fresh, block, old->size < size ? old->size : size);
    // The new block takes the old one's place in the chain.
    h->pblkPrev = old->pblkPrev;
    h->pblkNext = old->pblkNext;
    if (h->pblkPrev)
        h->pblkPrev->pblkNext = h;
    if (h->pblkNext)
        h->pblkNext->pblkPrev = h;
    free(old);
    return fresh;
}

int at_free(void* block)
{
    if (!block)
        return 0;
    BlockHeader* h = header_of(block);
    if (h->pblkPrev) {
        unlink_header(h);      // a chained block goes alone
        free(h);
        return 0;
    }
    // Next is read before the header that holds it is freed.
    while (h) {
        BlockHeader* next = h->pblkNext;
        free(h);
        h = next;
    }
    return 0;
}

int at_unlink_memory(void* block)
{
    if (block)
        unlink_header(header_of(block));
    return 0;
}

size_t at_block_size(const void* block)
{
    return block ? header_of(block)->size : 0;
}

} // extern "C"
