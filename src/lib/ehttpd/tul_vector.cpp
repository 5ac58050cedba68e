/*
 * Keeps untyped pointers in one contiguous array, shifting elements on insertion and removal, and
 * offers a binary search and an iterator over it. Pushes go through the one insertion, which grows
 * the array first, and pops through the one removal. The vector owns its array but releases
 * elements only through a destructor: plain deletion leaves them alone, while destruction and the
 * iterator's erase apply the stored one.
 */
#include "tul_vector.h"

#include <cstdlib>
#include <cstring>

namespace {

// The minimum also keeps the doubling in grow_if_full from starting at zero.
const int kMinCapacity = 8;

void grow_if_full(tul_vector* v)
{
    if (v->_count < v->_max)
        return;
    int room = v->_max * 2;
    void** a = static_cast<void**>(realloc(v->_array, sizeof(void*) * room));
    // Running out of memory ends the process, so insertions have no failure to report.
    if (!a)
        abort();
    v->_array = a;
    v->_max = room;
}

}  // namespace

tul_vector* new_tul_vector(int capacity, tul_destructor dtor)
{
    tul_vector* v = static_cast<tul_vector*>(calloc(1, sizeof(tul_vector)));
    if (!v)
        return nullptr;
    v->_max = capacity > kMinCapacity ? capacity : kMinCapacity;
    v->_array = static_cast<void**>(calloc(v->_max, sizeof(void*)));
    if (!v->_array) {
        free(v);
        return nullptr;
    }
    v->_dtor = dtor;
    return v;
}

void* tul_vector_at(const tul_vector* v, int i) { return v->_array[i]; }

int tul_vector_size(const tul_vector* v) { return v->_count; }

void tul_vector_insert(tul_vector* v, void* data, int i)
{
    grow_if_full(v);
    // Opens the gap at i: with 3 elements and i = 1, two pointers move up. An i equal to _count
    // moves none and appends.
    memmove(v->_array + i + 1, v->_array + i, sizeof(void*) * (v->_count - i));
    v->_array[i] = data;
    v->_count++;
}

void tul_vector_pushback(tul_vector* v, void* data) { tul_vector_insert(v, data, v->_count); }

void tul_vector_pushfront(tul_vector* v, void* data) { tul_vector_insert(v, data, 0); }

void* tul_vector_remove(tul_vector* v, int i)
{
    void* out = v->_array[i];
    memmove(v->_array + i, v->_array + i + 1, sizeof(void*) * (v->_count - i - 1));
    v->_count--;
    v->_array[v->_count] = nullptr;
    return out;
}

// Needs a non-empty vector; with no elements the index passed on would be -1.
void* tul_vector_popback(tul_vector* v) { return tul_vector_remove(v, v->_count - 1); }

void* tul_vector_popfront(tul_vector* v) { return tul_vector_remove(v, 0); }

void tul_vector_foreach(tul_vector* v, tul_foreach fn, void* ctx)
{
    for (int i = 0; i < v->_count; i++)
        fn(v->_array[i], ctx);
}

// Applies the given fn, not the stored _dtor; a null fn just drops the pointers. The capacity is
// kept.
void tul_vector_clear(tul_vector* v, tul_destructor fn)
{
    if (fn) {
        for (int i = 0; i < v->_count; i++)
            fn(v->_array[i]);
    }
    memset(v->_array, 0, sizeof(void*) * v->_count);
    v->_count = 0;
}

void tul_vector_delete(tul_vector* v)
{
    if (!v)
        return;
    free(v->_array);
    free(v);
}

void tul_vector_destroy(tul_vector* v)
{
    if (!v)
        return;
    tul_vector_clear(v, v->_dtor);
    tul_vector_delete(v);
}

// The copy shares the element pointers and the destructor, so destroying both vectors would apply
// a set destructor twice to each shared element.
tul_vector* tul_vector_copy(const tul_vector* v)
{
    tul_vector* c = new_tul_vector(v->_count, v->_dtor);
    if (!c)
        return nullptr;
    memcpy(c->_array, v->_array, sizeof(void*) * v->_count);
    c->_count = v->_count;
    return c;
}

// In [2, 4, 6, 8, 10] the key 8 is first compared with 6 at index 2, then found at index 3. Among
// equal elements the one probed first is returned.
int tul_vector_find_sorted(const tul_vector* v, tul_compare cmp, const void* key)
{
    int lo = 0;
    int hi = v->_count - 1;
    while (lo <= hi) {
        int mid = lo + (hi - lo) / 2;
        int c = cmp(key, v->_array[mid]);
        if (c == 0)
            return mid;
        if (c < 0)
            hi = mid - 1;
        else
            lo = mid + 1;
    }
    return -1;
}

namespace {

tul_vector* vec_of(tul_iterator* it) { return static_cast<tul_vector*>(it->_data); }

// An empty vector puts the iterator at the beginning and the end at once. Only vec_rewind clears
// the end flag again.
void vec_settle(tul_iterator* it)
{
    if (it->_current.index >= vec_of(it)->_count)
        it->_flags |= TUL_ITER_END;
}

void* vec_data(tul_iterator* it)
{
    if (it->_flags & TUL_ITER_END)
        return nullptr;
    return vec_of(it)->_array[it->_current.index];
}

tul_iterator* vec_next(tul_iterator* it)
{
    if (it->_flags & TUL_ITER_END)
        return it;
    it->_flags &= ~TUL_ITER_BEGIN;
    it->_current.index++;
    vec_settle(it);
    return it;
}

void vec_close(tul_iterator* it) { free(it); }

int vec_isend(tul_iterator* it) { return (it->_flags & TUL_ITER_END) != 0; }

int vec_isbegin(tul_iterator* it) { return (it->_flags & TUL_ITER_BEGIN) != 0; }

void* vec_remove(tul_iterator* it)
{
    if (it->_flags & TUL_ITER_END)
        return nullptr;
    void* out = tul_vector_remove(vec_of(it), it->_current.index);
    // The index stays, since the following element has moved into its place; calling next after a
    // removal would skip that element.
    vec_settle(it);
    return out;
}

void vec_erase(tul_iterator* it)
{
    if (it->_flags & TUL_ITER_END)
        return;
    void* gone = vec_remove(it);
    if (vec_of(it)->_dtor)
        vec_of(it)->_dtor(gone);
}

void vec_rewind(tul_iterator* it)
{
    it->_current.index = 0;
    it->_flags = TUL_ITER_BEGIN;
    vec_settle(it);
}

}  // namespace

tul_iterator* tul_vector_open(tul_vector* v)
{
    tul_iterator* it = static_cast<tul_iterator*>(calloc(1, sizeof(tul_iterator)));
    if (!it)
        return nullptr;
    it->_type = TUL_TYPE_VECTOR;
    it->_data = v;
    it->data = vec_data;
    it->next = vec_next;
    it->close = vec_close;
    it->isend = vec_isend;
    it->isbegin = vec_isbegin;
    it->erase = vec_erase;
    it->remove = vec_remove;
    it->rewind = vec_rewind;
    vec_rewind(it);
    return it;
}
