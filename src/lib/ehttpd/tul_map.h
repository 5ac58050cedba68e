// Ordered map, multimap and set on one red-black tree with a sentinel leaf,
// and chained hash maps whose buckets are such trees. The containers store
// untyped pointers; their owner supplies the comparison, the hash and the
// destructors.
#pragma once

#include "tul_types.h"
#include "tul_vector.h"

struct tul_pair {
    void* key;
    void* value;  // multimap: tul_vector* of the values in insertion order; set: null
};

struct tul_rb_node {
    tul_rb_node* left;
    tul_rb_node* right;
    tul_rb_node* parent;  // null at the root
    u32 color;            // 0 red, 1 black
    tul_pair kv;
};

struct tul_map {
    u32 type;  // 1 multimap, 2 map, 3 set
    size_t count;
    tul_rb_node sentinel;  // the shared black leaf
    tul_compare cmp;
    tul_rb_node* root;  // &sentinel when empty
    tul_destructor key_d;
    tul_destructor val_d;  // always null for a set
};
typedef tul_map tul_multimap;
typedef tul_map tul_set;

typedef size_t (*tul_hash_function)(const void* key);

struct tul_hash_bucket {
    tul_map* _map;  // null until the bucket's first key
};

struct tul_hashmap {
    u32 type;             // 1 multimap, 2 map
    tul_vector* buckets;  // tul_hash_bucket*, fixed at creation
    tul_hash_function hash;
    size_t count;  // keys in all buckets
    tul_compare cmp;
    tul_destructor key_d;
    tul_destructor val_d;
};
typedef tul_hashmap tul_hashmultimap;

// Trees.

tul_map* new_tul_map(tul_compare cmp, tul_destructor key_d, tul_destructor val_d);
tul_multimap* new_tul_multimap(tul_compare cmp, tul_destructor key_d, tul_destructor val_d);
tul_set* new_tul_set(tul_compare cmp, tul_destructor key_d);

// 0 when a node was added (the container owns key and value). 1 when an
// equal key exists: a map or set stores nothing and the caller keeps both;
// a multimap appends value to that key's values and the caller keeps key.
int tul_map_insert(tul_map* map, void* key, void* value);
// As tul_map_insert, but on an existing key the given key is destroyed
// with key_d. Always 0.
int tul_multimap_insert(tul_multimap* map, void* key, void* value);
int tul_set_insert(tul_set* set, void* key);

// A map's value, a multimap's vector of values, a set's stored key; null
// when absent.
void* tul_map_find(const tul_map* map, const void* key);
void* tul_multimap_find(const tul_multimap* map, const void* key);
int tul_set_exists(const tul_set* set, const void* key);
tul_pair* tul_map_at(const tul_map* map, const void* key);

// 2 when absent; otherwise destroys the stored key and value(s), 0.
int tul_map_delete(tul_map* map, const void* key);
int tul_multimap_delete(tul_multimap* map, const void* key);
int tul_set_delete(tul_set* set, const void* key);

// Unlinks the key and hands back a new pair {key, value} that the caller
// frees; nothing destroyed. Null when absent.
tul_pair* tul_map_remove(tul_map* map, const void* key);
tul_pair* tul_multimap_remove(tul_multimap* map, const void* key);
// Unlinks the key and hands back the stored key; null when absent.
void* tul_set_remove(tul_set* set, const void* key);

size_t tul_map_size(const tul_map* map);
size_t tul_set_size(const tul_set* set);

void tul_map_clear(tul_map* map);
void tul_multimap_clear(tul_multimap* map);
void tul_set_clear(tul_set* set);
void tul_map_destroy(tul_map* map);
void tul_multimap_destroy(tul_multimap* map);
void tul_set_destroy(tul_set* set);

// In ascending key order: fn(&pair, ctx) for a map, fn(key, ctx) for a set,
// and for a multimap once per value with a temporary pair {key, value}.
void tul_map_foreach(tul_map* map, tul_foreach fn, void* ctx);
void tul_multimap_foreach(tul_multimap* map, tul_foreach fn, void* ctx);
void tul_set_foreach(tul_set* set, tul_foreach fn, void* ctx);

// Iterator on the smallest key; the caller closes it with it->close(it).
tul_iterator* tul_map_open(tul_map* map);
tul_iterator* tul_multimap_open(tul_multimap* map);
tul_iterator* tul_set_open(tul_set* set);

// Hash maps. Each key goes to bucket hash(key) % bucket_count; every
// operation has the result of the same tree operation on that bucket.

tul_hashmap* new_tul_hashmap(size_t bucket_count, tul_hash_function hash, tul_compare cmp, tul_destructor key_d,
                             tul_destructor val_d);
tul_hashmultimap* new_tul_hashmultimap(size_t bucket_count, tul_hash_function hash, tul_compare cmp,
                                       tul_destructor key_d, tul_destructor val_d);

int tul_hashmap_insert(tul_hashmap* map, void* key, void* value);
int tul_hashmap_delete(tul_hashmap* map, const void* key);
tul_pair* tul_hashmap_remove(tul_hashmap* map, const void* key);
void* tul_hashmap_find(const tul_hashmap* map, const void* key);
void tul_hashmap_foreach(tul_hashmap* map, tul_foreach fn, void* ctx);
void tul_hashmap_clear(tul_hashmap* map);
void tul_hashmap_destroy(tul_hashmap* map);
tul_iterator* tul_hashmap_open(tul_hashmap* map);

int tul_hashmultimap_insert(tul_hashmultimap* map, void* key, void* value);
int tul_hashmultimap_delete(tul_hashmultimap* map, const void* key);
tul_pair* tul_hashmultimap_remove(tul_hashmultimap* map, const void* key);
void* tul_hashmultimap_find(const tul_hashmultimap* map, const void* key);
void tul_hashmultimap_foreach(tul_hashmultimap* map, tul_foreach fn, void* ctx);
void tul_hashmultimap_clear(tul_hashmultimap* map);
void tul_hashmultimap_destroy(tul_hashmultimap* map);
tul_iterator* tul_hashmultimap_open(tul_hashmultimap* map);
