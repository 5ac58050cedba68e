// Ordered map on a red-black tree with a sentinel leaf. The map stores
// untyped pointers; its owner supplies the comparison and the destructors.
#pragma once

#include "tul_types.h"

struct tul_pair {
    void* key;
    void* value;
};

struct tul_rb_node {
    tul_rb_node* left;
    tul_rb_node* right;
    tul_rb_node* parent;  // null at the root
    u32 color;            // 0 red, 1 black
    tul_pair kv;
};

struct tul_map {
    u32 type;  // 2: map
    size_t count;
    tul_rb_node sentinel;  // the shared black leaf
    tul_compare cmp;
    tul_rb_node* root;  // &sentinel when empty
    tul_destructor key_d;
    tul_destructor val_d;
};

tul_map* new_tul_map(tul_compare cmp, tul_destructor key_d, tul_destructor val_d);
// 0 when added (the map owns key and value); 1 when an equal key exists
// (nothing stored, the caller keeps both).
int tul_map_insert(tul_map* map, void* key, void* value);
void* tul_map_find(const tul_map* map, const void* key);
tul_pair* tul_map_at(const tul_map* map, const void* key);
// 2 when absent; otherwise destroys the stored key and value, 0.
int tul_map_delete(tul_map* map, const void* key);
// Unlinks the key; the caller frees the returned pair. Null when absent.
tul_pair* tul_map_remove(tul_map* map, const void* key);
size_t tul_map_size(const tul_map* map);
void tul_map_clear(tul_map* map);
void tul_map_destroy(tul_map* map);
// Calls fn(&pair, ctx) for each key in ascending order.
void tul_map_foreach(tul_map* map, tul_foreach fn, void* ctx);
