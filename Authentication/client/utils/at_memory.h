// Chained memory blocks: every block may hang behind a parent and is then
// released together with the head of its chain.
#pragma once

#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

void* at_alloc(size_t size);
void* at_chain_alloc(void* parent, size_t size);
void* at_calloc(size_t size, void* parent);
char* at_chain_alloc_string_val(void** parent, const char* str);
// A copy of str in a block of its own; NULL for NULL or when memory is short.
char* at_alloc_string(const char* str);
void* at_realloc(void* block, size_t size);
int at_free(void* block);
int at_link_memory(void* parent, void* child);
int at_unlink_memory(void* block);

// The size requested for a block (0 for NULL).
size_t at_block_size(const void* block);

#ifdef __cplusplus
}
#endif
