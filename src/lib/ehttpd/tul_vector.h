// Growable vector of untyped pointers. No operation checks its index: the
// caller keeps it in range.
#pragma once

#include "tul_types.h"

struct tul_vector {
    int _count;
    int _max;
    tul_destructor _dtor;  // applied by tul_vector_destroy and the iterator's erase; may be null
    void** _array;
};

tul_vector* new_tul_vector(int capacity, tul_destructor dtor);
void* tul_vector_at(const tul_vector* v, int i);
int tul_vector_size(const tul_vector* v);
void tul_vector_insert(tul_vector* v, void* data, int i);
void tul_vector_pushback(tul_vector* v, void* data);
void tul_vector_pushfront(tul_vector* v, void* data);
void* tul_vector_remove(tul_vector* v, int i);
void* tul_vector_popback(tul_vector* v);
void* tul_vector_popfront(tul_vector* v);
void tul_vector_foreach(tul_vector* v, tul_foreach fn, void* ctx);
void tul_vector_clear(tul_vector* v, tul_destructor fn);
void tul_vector_delete(tul_vector* v);
void tul_vector_destroy(tul_vector* v);
tul_vector* tul_vector_copy(const tul_vector* v);
// Index of an element e with cmp(key, e) == 0 in a vector sorted by cmp, or -1.
int tul_vector_find_sorted(const tul_vector* v, tul_compare cmp, const void* key);
// Iterator (type 4) on element 0; the caller closes it with it->close(it).
tul_iterator* tul_vector_open(tul_vector* v);
