/*
 * Wraps the SSL library's pointer stack with argument checks and the library's own status codes.
 * Elements are stored as bare pointers, and the releasing functions at the end differ in how they
 * dispose of them, so the choice must match how the elements were allocated. Reading calls accept
 * a NULL vector and treat it as empty.
 */
#include "at_vector.h"

#include <stdlib.h>

#include <openssl/stack.h>

#include "at_memory.h"
#include "at_status.h"
#include "at_string.h"

extern "C" {

int at_vector_new(at_vector_t** out)
{
    if (!out)
        return ZELKAT_ERR_INVALIDARG;
    *out = OPENSSL_sk_new_null();
    return *out ? AT_OK : ZELKAT_ERR_NOMEM;
}

// Copies the pointers only: both vectors then share the elements, and just one of them may release
// these.
at_vector_t* at_vector_dup(const at_vector_t* v)
{
    return v ? OPENSSL_sk_dup(v) : nullptr;
}

int at_vector_size(const at_vector_t* v)
{
    return v ? OPENSSL_sk_num(v) : 0;
}

int at_vector_isempty(const at_vector_t* v)
{
    return at_vector_size(v) == 0 ? 1 : 0;
}

void* at_vector_get(const at_vector_t* v, int i)
{
    if (!v || i < 0 || i >= OPENSSL_sk_num(v))
        return nullptr;
    return OPENSSL_sk_value(v, i);
}

int at_vector_push(at_vector_t* v, void* e)
{
    if (!v)
        return ZELKAT_ERR_INVALIDARG;
    // The stack returns its new element count, or 0 or less on failure.
    return OPENSSL_sk_push(v, e) > 0 ? AT_OK : ZELKAT_ERR_NOMEM;
}

int at_vector_add(at_vector_t* v, void* e, int i)
{
    if (!v)
        return ZELKAT_ERR_INVALIDARG;
    // The stack appends for an index outside it.
    return OPENSSL_sk_insert(v, e, i) > 0 ? AT_OK : ZELKAT_ERR_NOMEM;
}

void* at_vector_pop(at_vector_t* v)
{
    return (v && OPENSSL_sk_num(v) > 0) ? OPENSSL_sk_pop(v) : nullptr;
}

void* at_vector_remove(at_vector_t* v, int i)
{
    return v ? OPENSSL_sk_delete(v, i) : nullptr;
}

// Searching may sort the vector in place, so indices obtained earlier can then name other
// elements. The result is an index in the new order, or -1.
int at_vector_find(at_vector_t* v, const void* key, at_vector_cmp_fn compare)
{
    if (!v || OPENSSL_sk_num(v) == 0)
        return -1;
    // Setting a different function clears the stack's sorted mark; the
    // stack only bisects once it is sorted.
    OPENSSL_sk_set_cmp_func(v, reinterpret_cast<OPENSSL_sk_compfunc>(compare));
    if (!OPENSSL_sk_is_sorted(v))
        OPENSSL_sk_sort(v);
    return OPENSSL_sk_find(v, const_cast<void*>(key));
}

int at_vector_print(const at_vector_t* v, void (*fn)(void*))
{
    int n = at_vector_size(v);
    if (fn)
        for (int i = 0; i < n; ++i)
            fn(OPENSSL_sk_value(v, i));
    return n;
}

void at_vector_pop_free(at_vector_t* v, void (*fn)(void*))
{
    if (!v)
        return;
    if (fn)
        for (int i = 0; i < OPENSSL_sk_num(v); ++i)
            fn(OPENSSL_sk_value(v, i));
    OPENSSL_sk_free(v);
}

// With free_elements set, each element must be a library block, and none may hang behind an
// earlier one, whose at_free would already have released it.
void at_vector_fini(at_vector_t* v, int free_elements)
{
    if (!v)
        return;
    if (free_elements)
        for (int i = 0; i < OPENSSL_sk_num(v); ++i)
            at_free(OPENSSL_sk_value(v, i));
    OPENSSL_sk_free(v);
}

// For strings whose struct came from plain malloc: the text goes back through at_strfini, the
// struct through free, as it has no block header. The text goes first because its pointer lies in
// the struct.
int sk_zelkat_string_t_free(at_vector_t* v)
{
    if (!v)
        return 0;
    for (int i = 0; i < OPENSSL_sk_num(v); ++i) {
        at_string_t* s = static_cast<at_string_t*>(OPENSSL_sk_value(v, i));
        at_strfini(s);
        free(s);
    }
    OPENSSL_sk_free(v);
    return 0;
}

} // extern "C"
