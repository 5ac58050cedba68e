// A thin vector of untyped pointers over the SSL library's stack. The
// vector never owns its elements unless a freeing call says so.
#pragma once

#include <openssl/safestack.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef OPENSSL_STACK at_vector_t;
typedef int (*at_vector_cmp_fn)(const void* const* a, const void* const* b);

int at_vector_new(at_vector_t** out);
at_vector_t* at_vector_dup(const at_vector_t* v);
int at_vector_size(const at_vector_t* v);
int at_vector_isempty(const at_vector_t* v);
void* at_vector_get(const at_vector_t* v, int i);
int at_vector_push(at_vector_t* v, void* e);
int at_vector_add(at_vector_t* v, void* e, int i);
void* at_vector_pop(at_vector_t* v);
void* at_vector_remove(at_vector_t* v, int i);
int at_vector_find(at_vector_t* v, const void* key, at_vector_cmp_fn compare);
int at_vector_print(const at_vector_t* v, void (*fn)(void*));
void at_vector_pop_free(at_vector_t* v, void (*fn)(void*));
void at_vector_fini(at_vector_t* v, int free_elements);
int sk_zelkat_string_t_free(at_vector_t* v);

#ifdef __cplusplus
}
#endif
