// Callback types and the iterator record shared by the web server's
// containers.
#pragma once

#include <cstddef>

#include "TAQPlatformTypes.h"

typedef void (*tul_destructor)(void*);
typedef int (*tul_compare)(const void* a, const void* b);
typedef void (*tul_foreach)(void* item, void* ctx);

// Iterator flags (_flags).
const u32 TUL_ITER_BEGIN = 1;
const u32 TUL_ITER_END = 2;

// Container types (_type of an iterator, type of a tree or hash map).
const u8 TUL_TYPE_MULTIMAP = 1;
const u8 TUL_TYPE_MAP = 2;
const u8 TUL_TYPE_SET = 3;
const u8 TUL_TYPE_VECTOR = 4;

// One iterator record for every container; each container fills in its
// own operations. Use as it->next(it), it->data(it) ...
struct tul_iterator {
    u8 _type;
    u32 _flags;
    void* _data;  // the container
    struct {
        int index;  // vector position, or a hash map's current bucket
        void* d;    // current tree node, or a hash map's bucket iterator
    } _current;
    // Current element: a pair (map, multimap, hash maps), a key (set) or an
    // element (vector); null at the end.
    void* (*data)(tul_iterator* it);
    tul_iterator* (*next)(tul_iterator* it);
    void (*close)(tul_iterator* it);
    int (*isend)(tul_iterator* it);
    int (*isbegin)(tul_iterator* it);
    // Takes the current entry out, moves on, and destroys what was taken.
    void (*erase)(tul_iterator* it);
    // Takes the current entry out and moves on; returns it (a newly
    // allocated pair for maps, the key for a set, the element for a
    // vector), destroying nothing. Null at the end.
    void* (*remove)(tul_iterator* it);
    void (*rewind)(tul_iterator* it);
};
